/*
 * Turns a fine-tuning request into a launch script. The constructor builds the run settings;
 * write_script parses the extra arguments, checks every value the script will carry, and fills in
 * the conda environment and the DeepSpeed config. It then writes either the resume launch line or
 * the full composed script. Only after the write does it record the run directory and GPU count in
 * TrainingStateManager.
 */
#include "finetune/script_writer.hpp"

#include <filesystem>

#include "common/registries.hpp"
#include "finetune/deepspeed_config.hpp"
#include "finetune/script_files.hpp"
#include "finetune/script_text.hpp"
#include "finetune/script_values.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

// The last path component without its last extension; leading dots start no extension (".hidden" keeps its name).
std::string dataset_name(std::string_view path) {
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the base.
    // "data/train.tar.gz" gives "train.tar"; "a/.env" and "a/..." keep their names.
    const std::string_view base = path.substr(path.rfind('/') + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || base.find_first_not_of('.') >= dot) return std::string(base);
    return std::string(base.substr(0, dot));
}

}  // namespace

// context_ is declared before run_, so it is already moved in when make_run_settings reads its
// settings, config and clock.
TrainingProcess::TrainingProcess(const FinetuneConfigDTO& request, ScriptContext context)
    : context_(std::move(context)),
      run_(make_run_settings(request, context_.settings, context_.config, run_time_text(context_.now()))) {}

void TrainingProcess::write_script() {
    const Settings& settings = context_.settings;
    const ExpandConfig entries = parse_expand_config(run_.expand_config);
    const ExpandConfig extra = apply_extra_arguments(run_, entries);
    const ScriptForm form{.dataset_names = dataset_name(run_.dataset)};
    // The derived dataset name is checked as a `quoted` value because the script writes it inside
    // `--dataset "..."`.
    check_script_value("dataset", form.dataset_names, ValueKind::quoted);
    check_run_values(run_, entries);

    run_.conda_env = context_.config.conda_env_for(context_.gpu_maker);
    std::string master_address;
    if (run_.is_multinode) {
        // Refused before any file is touched, like the checks above.
        if (run_.multinode_info.empty()) {
            throw ScriptValueError("Refused multinode_info: a multi-node run needs at least one node");
        }
        // Without an own_address function the address is empty, and the Emptiness::refused check
        // below throws.
        master_address = context_.own_address ? context_.own_address() : std::string();
        check_script_value("master address", master_address, ValueKind::word, Emptiness::refused);
    }
    run_.deepspeed_config = map__deepspeed_config_json(settings, run_.ori_deepspeed_config);

    const fs::path utility = settings.load_finetune_path("default_utility_path").value();
    // A resumed run gets only the launch line with the mapped DeepSpeed config; a fresh run gets
    // the whole composed script, written into its new output directory.
    if (run_.is_resume) {
        write_resumed_script(utility, form.pid_file_name, run_.resume_from_checkpoint,
                             launch_line(run_.deepspeed_config, utility.string(), form.pid_file_name), true);
    } else {
        write_fresh_script(utility, form.pid_file_name, run_.output_dir,
                           compose_training_script(run_, extra, settings, master_address, form));
    }
    TrainingStateManager::set_last_output_dir(run_.output_dir);
    // The GPU count is the number of visible_devices entries: "0,1,3" gives 3.
    TrainingStateManager::set_num_training_gpu(static_cast<long long>(count_entries(run_.visible_devices)));
}

}  // namespace rigd::finetune
