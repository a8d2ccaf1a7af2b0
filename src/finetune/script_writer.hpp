#pragma once
// One fine-tuning run's settings and the launch script made from them. A TrainingProcess belongs to the run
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

// The script text without any file work: the header, one line per argument (empty continuations where a
// setting is off, so every script has the same lines), the extra arguments, the template and the launch line.
// `extra` are the extra arguments left after apply_extra_arguments; `master_address` is used by multi-node runs.
std::string compose_training_script(const RunSettings& run, const ExpandConfig& extra, const Settings& settings,
                                    const std::string& master_address);

// The last line of every script: the launcher in the background, its process id into pid.txt.
std::string launch_line(const std::string& deepspeed_file, const std::string& utility_folder);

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
