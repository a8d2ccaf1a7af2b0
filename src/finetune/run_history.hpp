#pragma once
// The history of fine-tuning runs: each run's folder gets run.json when it starts (kind, experiment, dataset, start)
// and again when it ends (end, how it ended); the service's output folder lists the run folders in
// run_history.txt. The history is read back from those files, the trainer log's last line and energy.json, never
// from whole logs. Blocking: worker threads only.

#include <boost/describe.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.hpp"

namespace rigd::finetune {

struct RunRecord {
    std::string kind;             // "llm" or "multimodal"
    std::string experiment_name;
    std::string dataset;
    std::string started;          // local time, ISO 8601
    std::string ended;            // "" while it runs
    std::string outcome;          // "running", "finished", "stopped" or "failed"
};
BOOST_DESCRIBE_STRUCT(RunRecord, (), (kind, experiment_name, dataset, started, ended, outcome))

// One run as the history lists it.
struct RunSummary {
    std::string run_folder;
    std::string kind;
    std::string experiment_name;
    std::string dataset;
    std::string started;
    std::optional<std::string> ended;
    std::string outcome;
    std::optional<double> final_loss;  // the trainer log's last line
    std::optional<long long> steps;
    std::optional<double> energy_wh;   // energy.json, once the run has ended
};
BOOST_DESCRIBE_STRUCT(RunSummary, (),
                      (run_folder, kind, experiment_name, dataset, started, ended, outcome, final_loss, steps, energy_wh))

struct RunsPage {
    std::vector<RunSummary> runs;
    long long page = 1;
    long long per_page = 20;
    long long total = 0;
};
BOOST_DESCRIBE_STRUCT(RunsPage, (), (runs, page, per_page, total))

// Writes <run folder>/run.json and lists the folder in the history; failures are only said.
void record_run_start(const Settings& settings, const std::filesystem::path& run_folder, const RunRecord& record);
// Rewrites run.json with the end and how the run ended.
void record_run_end(const std::filesystem::path& run_folder, const std::string& outcome);

// The runs whose folders still hold run.json, newest start first, `per_page` of them from page `page` (from 1).
RunsPage list_runs(const Settings& settings, long long page, long long per_page);

}  // namespace rigd::finetune
