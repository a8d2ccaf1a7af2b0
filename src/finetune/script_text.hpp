#pragma once
// The text of a launch script, for both kinds of fine-tuning run: the header, one line per argument (empty
// continuations where a setting is off, so every script has the same lines), the extra arguments, the chat
// template and the launch line. Pure functions over the run settings; no file is touched.

#include <string>
#include <string_view>

#include "common/settings.hpp"
#include "finetune/expand_config.hpp"
#include "finetune/run_settings.hpp"

namespace rigd::finetune {

// Where the scripts of the two kinds differ.
struct ScriptForm {
    std::string dataset_names;              // the text of `--dataset "..."`
    std::string chat_template = "default";  // `--template`
    std::string pid_file_name = "pid.txt";  // in the utility folder; the launch line writes the launcher's id there
    bool nccl_shm_disable = true;           // the single-node header's `export NCCL_SHM_DISABLE=1`
};

// The whole script. `extra` are the extra arguments left after apply_extra_arguments; `master_address` is used by
// multi-node runs.
std::string compose_training_script(const RunSettings& run, const ExpandConfig& extra, const Settings& settings,
                                    const std::string& master_address, const ScriptForm& form);

// The last line of every script: the launcher in the background, its process id into the pid file.
std::string launch_line(const std::string& deepspeed_file, const std::string& utility_folder,
                        std::string_view pid_file_name = "pid.txt");

// The number of comma-separated entries: the GPUs of a visible_devices list.
std::size_t count_entries(const std::string& comma_separated);

// Every request value the script carries, by the way the script carries it, except the dataset names, which each
// kind of run checks in its own form; throws ScriptValueError naming the first refused one.
void check_run_values(const RunSettings& run, const ExpandConfig& entries);

}  // namespace rigd::finetune
