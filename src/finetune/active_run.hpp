#pragma once
// The record of the launched run, kept beside pid.txt in the utility folder (active_run.json) from the launch
// to the end of the run, so that a restarted service can find the run again: its session, what identifies its
// launcher, where it records itself, and how much of its console the dashboard clients have been handed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/settings.hpp"

namespace rigd::finetune {

struct ActiveRun {
    std::string kind;              // "llm" or "multimodal": the registry that reports it
    std::string pid_file_name;     // in the utility folder: pid.txt or LMM_pid.txt
    pid_t session = 0;             // the launch's session: the launcher, its workers and whatever they start
    std::string output_dir;        // the framework's output folder named by the script, on the launcher's arguments
    std::string run_folder;        // the run's history folder; empty when the run has none
    std::string train_time;        // the registry's stamp, which names the run's resource log
    long long batch = 0;
    long long max_length = 0;
    std::uint64_t console_offset = 0;  // bytes of training.log handed on to the dashboard clients
    std::string queue_id;              // the queued run this one was started from, if any
    bool multinode = false;            // the nodes free their master port when it ends
};

std::filesystem::path active_run_file(const Settings& settings);

// Nothing when there is no record or it cannot be read (a damaged record is reported and left alone).
std::optional<ActiveRun> load_active_run(const Settings& settings);
// Replaces the record whole; `flush` as replace_file_atomically's (the console offset changes often).
void save_active_run(const Settings& settings, const ActiveRun& run, bool flush_to_disk = true);
void remove_active_run(const Settings& settings);

}  // namespace rigd::finetune
