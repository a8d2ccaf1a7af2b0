#pragma once
// One fine-tuning run at a time, of either kind and from any starter (the start routes, the schedule
// threads): a run shares run_training.sh, pid.txt and training.log with every other, so a second launcher
// would take over the files of the first and leave it running with nothing to stop it. A starter holds a
// claim for the whole life of its run; the claim is released when the object goes. Thread-safe.

namespace rigd::finetune {

class TrainingRunClaim {
public:
    // Takes the claim when no run holds it; test with operator bool.
    TrainingRunClaim();
    ~TrainingRunClaim();
    TrainingRunClaim(TrainingRunClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
    TrainingRunClaim(const TrainingRunClaim&) = delete;
    TrainingRunClaim& operator=(const TrainingRunClaim&) = delete;
    TrainingRunClaim& operator=(TrainingRunClaim&& other) noexcept;

    explicit operator bool() const { return held_; }
    // Whether some run holds the claim now.
    static bool taken();

private:
    bool held_;
};

}  // namespace rigd::finetune
