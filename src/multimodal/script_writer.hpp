#pragma once
// One multimodal fine-tuning run's settings and the launch script made from them: the LLM script's lines with
// the multimodal dataset names, the chat template chosen from the model's name and LMM_pid.txt as the pid file.
// A TrainingProcess belongs to the run that made it and is used from one thread at a time; write_script() writes
// the utility folder's run_training.sh, shared with the LLM runs.

#include <string>
#include <string_view>

#include "common/settings.hpp"
#include "finetune/script_writer.hpp"
#include "multimodal/records.hpp"
#include "multimodal/run_settings.hpp"

namespace rigd::multimodal {

inline constexpr std::string_view kPidFileName = "LMM_pid.txt";

// The DeepSpeed file of the LLaMA-Factory checkout for a placement, as for LLM runs, except that on Ubuntu 24
// "VRAM + DRAM (parameters) + SSD (optimizers)" takes deepspeed_stage3c_2404.json; "Invalid mode" for a
// placement the table lacks.
std::string map__deepspeed_config_json(const Settings& settings, std::string_view placement);

class TrainingProcess {
public:
    // Makes the run settings; the run directory is named after the time `context.now` gives here. The context's
    // node address is never asked for: a multimodal run has no multi-node form.
    TrainingProcess(const LMMFinetuneConfigDTO& request, finetune::ScriptContext context);

    const MultimodalRunSettings& run_settings() const { return run_; }

    // Writes run_training.sh into the utility folder (and, for a fresh run, a copy into the new run directory),
    // empties LMM_pid.txt, and records the run directory and GPU count in LMMTrainingStateManager. A resume keeps
    // the checkpoint's random-state files. Every value the request brings into the script is checked first: a
    // refused value (finetune::ScriptValueError) or a resume that cannot be prepared throws before any file is
    // touched. File failures throw as they happen.
    void write_script();

private:
    finetune::ScriptContext context_;
    MultimodalRunSettings run_;
};

}  // namespace rigd::multimodal
