#pragma once
// What the text backends have done, for the metrics: jobs waiting and generating now, pieces generated since the
// service started, and the rate of the last finished job, per backend ("llamacpp", "transformers"). Process-wide;
// safe from any thread.

#include <string>
#include <vector>

namespace rigd::inference {

class InferenceStats {
public:
    InferenceStats() = delete;

    static void queued(const std::string& backend, int delta);
    static void running(const std::string& backend, int delta);
    // A job's end: its pieces and the seconds it generated them in.
    static void finished(const std::string& backend, long long pieces, double seconds);

    struct Backend {
        std::string name;
        long long queued = 0;
        long long running = 0;
        long long pieces_total = 0;
        double last_pieces_per_second = 0;
    };
    static std::vector<Backend> snapshot();
};

}  // namespace rigd::inference
