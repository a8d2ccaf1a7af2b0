#pragma once
// The settings of one multimodal fine-tuning run: the LLM run settings the launch script is written from, with
// the values a multimodal run always uses, plus the dataset list and the image and video folders and encoders.
// Plain values: a run owns its settings and nothing else sees them.

#include <filesystem>
#include <string>
#include <vector>

#include "common/home_relative.hpp"
#include "common/settings.hpp"
#include "finetune/expand_config.hpp"
#include "finetune/run_settings.hpp"
#include "multimodal/records.hpp"

namespace rigd::multimodal {

struct MultimodalRunSettings {
    finetune::RunSettings script;        // what the script is written from; its `dataset` is unused
    std::vector<std::string> dataset;    // the dataset files, one name each on the dataset line
    std::string IMAGE_FOLDER;            // the folders and encoders are kept with the run, not written
    std::string image_tower;
    std::string VIDEO_FOLDER;
    std::string video_tower;
};

// The run settings of a request: fp16, LoRA on q_proj,v_proj with dropout 0.05, no flash attention, three mlp
// layers for freeze runs. `run_time` is the run directory's time text ("%Y-%m-%d-%H-%M-%S").
MultimodalRunSettings make_multimodal_run_settings(const LMMFinetuneConfigDTO& request, const Settings& settings,
                                                   const finetune::TrainingConfig& config,
                                                   const std::string& run_time);

// Applies the entries that name a multimodal run setting as the LLM run applies its own, and answers the others,
// in entry order, as the extra argument lines. A `dataset` entry makes the list that one file; the folders and
// encoders are replaced like any setting. The LLM's multi-node settings, host file and working folder are no
// multimodal settings, so entries naming them become argument lines.
finetune::ExpandConfig apply_multimodal_extra_arguments(MultimodalRunSettings& run,
                                                        const finetune::ExpandConfig& entries);

}  // namespace rigd::multimodal
