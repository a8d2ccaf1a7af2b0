/*
 * Builds and writes the launch script of one multimodal run. The constructor derives the run
 * settings from the request and picks a DeepSpeed file. write_script then checks every request
 * value, fills the multimodal script form and writes a resumed or fresh script through the shared
 * fine-tune writers. Only after that does it record the run directory and GPU count in the state
 * manager.
 */
#include "multimodal/script_writer.hpp"

#include <filesystem>

#include "common/registries.hpp"
#include "finetune/deepspeed_config.hpp"
#include "finetune/script_files.hpp"
#include "finetune/script_text.hpp"
#include "finetune/script_values.hpp"
#include "multimodal/script_values.hpp"

namespace rigd::multimodal {
namespace fs = std::filesystem;
using finetune::check_script_value;
using finetune::Emptiness;
using finetune::ValueKind;

std::string map__deepspeed_config_json(const Settings& settings, std::string_view placement) {
    const finetune::UbuntuRelease release = finetune::read_ubuntu_release(settings.machine().os_release);
    // Only this placement on this release differs; every other case, an unknown placement
    // included, goes to the shared table.
    if (release == finetune::UbuntuRelease::v24 && placement == "VRAM + DRAM (parameters) + SSD (optimizers)") {
        return settings.llama_factory_dir() + "/deepspeed/deepspeed_stage3c_2404.json";
    }
    return finetune::map__deepspeed_config_json(settings, placement);
}

TrainingProcess::TrainingProcess(const LMMFinetuneConfigDTO& request, finetune::ScriptContext context)
    : context_(std::move(context)),
      run_(make_multimodal_run_settings(request, context_.settings, context_.config,
                                        finetune::run_time_text(context_.now()))) {
    run_.script.deepspeed_config = map__deepspeed_config_json(context_.settings, request.deepspeed_config);
}

void TrainingProcess::write_script() {
    const Settings& settings = context_.settings;
    finetune::RunSettings& script = run_.script;
    const finetune::ExpandConfig entries = finetune::parse_expand_config(script.expand_config);
    // The extras are applied to a copy of the parsed entries; the checks below still see the
    // entries as they were parsed.
    const finetune::ExpandConfig extra = apply_multimodal_extra_arguments(run_, entries);
    // The names share one quoted text, split at blanks: each must be a single word.
    for (std::size_t i = 0; i < run_.dataset.size(); ++i) {
        check_script_value("dataset[" + std::to_string(i) + "] (its name)", dataset_name(run_.dataset[i]),
                           ValueKind::word, Emptiness::refused);
    }
    check_run_values(script, entries);

    const finetune::ScriptForm form{.dataset_names = dataset_names(run_.dataset),
                                    .chat_template = chat_template_for(script.model_path),
                                    .pid_file_name = std::string(kPidFileName),
                                    .nccl_shm_disable = false};
    script.conda_env = context_.config.conda_env_for(context_.gpu_maker);
    // The file is picked again, this time from ori_deepspeed_config, and replaces what the
    // constructor set from the request.
    script.deepspeed_config = map__deepspeed_config_json(settings, script.ori_deepspeed_config);

    const fs::path utility = settings.load_finetune_path("default_utility_path").value();
    // A resume gets only a launch line and works from the checkpoint folder; a fresh run gets the
    // fully composed script in its new output_dir.
    if (script.is_resume) {
        finetune::write_resumed_script(utility, kPidFileName, script.resume_from_checkpoint,
                                       finetune::launch_line(script.deepspeed_config, utility.string(), kPidFileName),
                                       false);
    } else {
        finetune::write_fresh_script(utility, kPidFileName, script.output_dir,
                                     finetune::compose_training_script(script, extra, settings, "", form));
    }
    // This is recorded only after the script is written, so a refused value or a failed write
    // leaves the previous state as it was.
    LMMTrainingStateManager::set_last_output_dir(script.output_dir);
    LMMTrainingStateManager::set_num_training_gpu(
        static_cast<long long>(finetune::count_entries(script.visible_devices)));
}

}  // namespace rigd::multimodal
