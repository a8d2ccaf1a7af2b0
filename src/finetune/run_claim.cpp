/*
 * Holds one process-wide flag. A constructor takes it with an atomic exchange, so of several
 * concurrent constructors only one ends with held_ true; only the holder's destruction or
 * move-assignment clears it again.
 */
#include "finetune/run_claim.hpp"

#include <atomic>

namespace rigd::finetune {
namespace {

std::atomic<bool> g_taken{false};

}  // namespace

TrainingRunClaim::TrainingRunClaim() : held_(!g_taken.exchange(true)) {}

TrainingRunClaim::~TrainingRunClaim() {
    if (held_) g_taken.store(false);
}

TrainingRunClaim& TrainingRunClaim::operator=(TrainingRunClaim&& other) noexcept {
    if (this != &other) {
        if (held_) g_taken.store(false);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

bool TrainingRunClaim::taken() { return g_taken.load(); }

}  // namespace rigd::finetune
