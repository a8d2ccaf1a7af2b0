/*
 * Records each run's start and end in its folder and reads the runs back as a paged listing.
 * record_run_start writes run.json and then appends the folder to run_history.txt; record_run_end
 * rewrites run.json from what it already holds plus the end time and outcome; list_runs takes the
 * folder list and reads each folder's files. Both recorders catch and print every std::exception,
 * so a failed record never reaches the caller. history_mutex covers only the history list:
 * run.json, the trainer log and energy.json are read without it.
 */
#include "finetune/run_history.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "common/text_file.hpp"
#include "finetune/log_readers.hpp"
#include "http/records.hpp"
#include "json/json_members.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::finetune {
namespace bj = boost::json;
namespace fs = std::filesystem;
using json::text_member;

namespace {

constexpr const char* kRunFile = "run.json";
constexpr const char* kHistoryFile = "run_history.txt";
// Serialises the read, append and replace of run_history.txt so two runs starting together cannot
// drop each other's line; it guards this process only.
std::mutex history_mutex;

fs::path history_file(const Settings& settings) {
    // value() throws when the setting is missing: record_run_start catches that and prints it,
    // list_runs lets it reach its caller.
    return fs::path(settings.load_finetune_path("default_output_path").value()) / kHistoryFile;
}

std::string now_text() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

std::optional<bj::object> read_object(const fs::path& file) {
    const std::optional<std::string> text = read_text_file(file);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    bj::value value = json::parse(*text, ec);
    // A file that does not parse, or holds anything but an object, is treated like a missing one.
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.get_object());
}

std::optional<double> number_member(const bj::object& object, const char* name) {
    const bj::value* value = object.if_contains(name);
    if (value == nullptr) return std::nullopt;
    // Only double and int64 values count; an unsigned, string or null member gives nothing.
    if (value->is_double()) return value->get_double();
    if (value->is_int64()) return static_cast<double>(value->get_int64());
    return std::nullopt;
}

void write_record(const fs::path& run_folder, const RunRecord& record) {
    replace_file_atomically(run_folder / kRunFile, json::dump(http::to_json(record), json::TextForm::indented(2)) + "\n");
}

}  // namespace

void record_run_start(const Settings& settings, const fs::path& run_folder, const RunRecord& record) {
    try {
        // The run folder may not exist yet, so it is created before run.json is written into it.
        fs::create_directories(run_folder);
        write_record(run_folder, record);
        const std::lock_guard lock(history_mutex);
        const fs::path history = history_file(settings);
        fs::create_directories(history.parent_path());
        // Appending rewrites the whole list through an atomic replace, so a reader never meets
        // half a line; a missing list starts empty.
        const std::string listed = read_text_file(history).value_or("");
        replace_file_atomically(history, listed + run_folder.string() + "\n");
    } catch (const std::exception& error) {
        diag::print(std::string("The run could not be entered in the history: ") + error.what());
    }
}

void record_run_end(const fs::path& run_folder, const std::string& outcome) {
    try {
        const std::optional<bj::object> stored = read_object(run_folder / kRunFile);
        // A run whose run.json cannot be read gets no end written, and no file is created for it.
        if (!stored) return;
        // Only the six record fields are carried over, so any other member of the stored run.json
        // is dropped; the end time is taken now.
        RunRecord record{text_member(*stored, "kind"), text_member(*stored, "experiment_name"),
                         text_member(*stored, "dataset"), text_member(*stored, "started"), now_text(), outcome};
        write_record(run_folder, record);
    } catch (const std::exception& error) {
        diag::print(std::string("The run's end could not be recorded: ") + error.what());
    }
}

RunsPage list_runs(const Settings& settings, long long page, long long per_page) {
    std::vector<std::string> folders;
    {
        const std::lock_guard lock(history_mutex);
        std::set<std::string> seen;
        for (std::string& line : lines(read_text_file(history_file(settings)).value_or(""))) {
            // Blank lines are skipped and a folder listed twice is kept once, at its first place
            // in the list.
            if (!line.empty() && seen.insert(line).second) folders.push_back(std::move(line));
        }
    }
    std::vector<RunSummary> runs;
    for (const std::string& folder : folders) {
        const std::optional<bj::object> record = read_object(fs::path(folder) / kRunFile);
        if (!record) continue;  // a run folder deleted since
        RunSummary run;
        run.run_folder = folder;
        run.kind = text_member(*record, "kind");
        run.experiment_name = text_member(*record, "experiment_name");
        run.dataset = text_member(*record, "dataset");
        run.started = text_member(*record, "started");
        if (std::string ended = text_member(*record, "ended"); !ended.empty()) run.ended = std::move(ended);
        run.outcome = text_member(*record, "outcome");
        // The trainer log's last line only: a long run's log is never read whole.
        // The trainer writes into the run folder's "output" (the launch script's --output_dir).
        fs::path trainer_log = fs::path(folder) / "output" / "trainer_log.jsonl";
        // When the output subfolder holds no trainer log, or its existence cannot be checked, the
        // run folder itself is tried.
        if (std::error_code ec; !fs::exists(trainer_log, ec)) trainer_log = fs::path(folder) / "trainer_log.jsonl";
        if (const std::optional<std::string> last = read_last_line(trainer_log)) {
            boost::system::error_code ec;
            const bj::value line = json::parse(*last, ec);
            if (!ec && line.is_object()) {
                run.final_loss = number_member(line.get_object(), "loss");
                if (const auto steps = number_member(line.get_object(), "current_steps")) {
                    // Steps arrive as a number and are truncated toward zero, so 120.0 gives 120.
                    run.steps = static_cast<long long>(*steps);
                }
            }
        }
        if (const std::optional<bj::object> energy = read_object(fs::path(folder) / "energy.json")) {
            run.energy_wh = number_member(*energy, "energy_wh");
        }
        runs.push_back(std::move(run));
    }
    // Newest start first; of runs started within the same second, the one listed later first.
    std::reverse(runs.begin(), runs.end());
    // Comparing the text works because started is fixed-width year-first local time, so text order
    // is time order; "2024-05-01T09:00:00" sorts after "2024-04-30T23:59:59".
    std::stable_sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) { return a.started > b.started; });
    RunsPage answer;
    // A page below 1 becomes 1 and per_page is held to 1 through 200; the answer reports the
    // values actually used.
    answer.page = std::max(1LL, page);
    answer.per_page = std::clamp(per_page, 1LL, 200LL);
    answer.total = static_cast<long long>(runs.size());
    // With 45 runs, page 3 and 20 per page: first is min(45, 40) = 40 and last is min(45, 60) =
    // 45, so five runs; a page past the end gives none while total still says 45.
    const auto first = std::min<std::size_t>(runs.size(), static_cast<std::size_t>((answer.page - 1) * answer.per_page));
    const auto last = std::min<std::size_t>(runs.size(), first + static_cast<std::size_t>(answer.per_page));
    answer.runs.assign(runs.begin() + static_cast<std::ptrdiff_t>(first), runs.begin() + static_cast<std::ptrdiff_t>(last));
    return answer;
}

}  // namespace rigd::finetune
