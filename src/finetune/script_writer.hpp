#pragma once
// One LLM fine-tuning run's settings and the launch script made from them. A TrainingProcess belongs to the run
// that made it and is used from one thread at a time; write_script() writes the shared files of the utility
// folder (run_training.sh, pid.txt), so runs written at once overwrite each other there, as the launcher's
// single pid file demands.

#include <chrono>
#include <functional>
#include <string>

#include "common/settings.hpp"
#include "finetune/records.hpp"
#include "finetune/run_settings.hpp"

namespace rigd::finetune {

// What the script writer takes from the rest of the service rather than looking it up itself.
struct ScriptContext {
    const Settings& settings;  // must outlive the TrainingProcess
    TrainingConfig config;
    std::string gpu_maker = "Unknown";            // "NVIDIA", "AMD" or "Unknown"
    std::function<std::string()> own_address;     // this machine's address; asked for multi-node runs only
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class TrainingProcess {
public:
    // Makes the run settings; the run directory is named after the time `context.now` gives here.
    TrainingProcess(const FinetuneConfigDTO& request, ScriptContext context);

    const RunSettings& run_settings() const { return run_; }

    // Writes run_training.sh into the utility folder (and, for a fresh run, a copy into the new run directory),
    // empties pid.txt, and records the run directory and GPU count in TrainingStateManager. Every value the
    // request brings into the script is checked first: a refused value (ScriptValueError) or a resume that
    // cannot be prepared throws before any file is touched. File failures throw as they happen.
    void write_script();

private:
    ScriptContext context_;
    RunSettings run_;
};

}  // namespace rigd::finetune
