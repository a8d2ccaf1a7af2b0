/*
 * Persists the launched run's record as JSON in active_run.json in the utility folder.
 * save_active_run writes every field at once through replace_file_atomically. load_active_run
 * reads the record back, supplying defaults for missing members, and refuses a record without a
 * known kind, a positive session and a pid file name. remove_active_run deletes the file and
 * ignores any error.
 */
#include "finetune/active_run.hpp"

#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "json/json_members.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::finetune {
namespace bj = boost::json;
namespace fs = std::filesystem;
using json::text_member;

fs::path active_run_file(const Settings& settings) {
    // .value() throws if the utility folder setting is absent.
    return fs::path(settings.load_finetune_path("default_utility_path").value()) / "active_run.json";
}

std::optional<ActiveRun> load_active_run(const Settings& settings) {
    const fs::path file = active_run_file(settings);
    const std::optional<std::string> text = read_text_file(file);
    // A missing file yields nothing and prints no message; only unreadable JSON or an incomplete
    // record is reported.
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    const bj::value value = json::parse(*text, ec);
    if (ec || !value.is_object()) {
        diag::print("The run record " + file.string() + " cannot be read; it is left as it is");
        return std::nullopt;
    }
    const bj::object& record = value.get_object();
    ActiveRun run;
    run.kind = text_member(record, "kind");
    run.pid_file_name = text_member(record, "pid_file_name");
    // A missing session reads as 0, which the completeness check below rejects.
    run.session = static_cast<pid_t>(json::integer_member(record, "session").value_or(0));
    run.output_dir = text_member(record, "output_dir");
    run.run_folder = text_member(record, "run_folder");
    run.train_time = text_member(record, "train_time");
    run.batch = json::integer_member(record, "batch").value_or(0);
    run.max_length = json::integer_member(record, "max_length").value_or(0);
    // A negative or missing offset becomes 0, so the console is then handed on from its start.
    run.console_offset = static_cast<std::uint64_t>(std::max(0LL, json::integer_member(record, "console_offset").value_or(0)));
    run.queue_id = text_member(record, "queue_id");
    const bj::value* multinode = record.if_contains("multinode");
    // Only a JSON boolean true counts; a string "true" or a missing member reads as false.
    run.multinode = multinode != nullptr && multinode->is_bool() && multinode->get_bool();
    if ((run.kind != "llm" && run.kind != "multimodal") || run.session <= 0 || run.pid_file_name.empty()) {
        diag::print("The run record " + file.string() + " is incomplete; it is left as it is");
        return std::nullopt;
    }
    return run;
}

void save_active_run(const Settings& settings, const ActiveRun& run, bool flush_to_disk) {
    const bj::object record{{"kind", run.kind},
                            {"pid_file_name", run.pid_file_name},
                            {"session", run.session},
                            {"output_dir", run.output_dir},
                            {"run_folder", run.run_folder},
                            {"train_time", run.train_time},
                            {"batch", run.batch},
                            {"max_length", run.max_length},
                            {"console_offset", run.console_offset},
                            {"queue_id", run.queue_id},
                            {"multinode", run.multinode}};
    // The record is written indented by two spaces, with a final newline. With flush_to_disk false
    // the replacement is not flushed, which suits the frequent offset updates.
    replace_file_atomically(active_run_file(settings), json::dump(record, json::TextForm::indented(2, false)) + "\n",
                            flush_to_disk ? Flush::to_disk : Flush::unflushed);
}

void remove_active_run(const Settings& settings) {
    std::error_code ec;
    // Removing a record that does not exist is not an error, and ec is ignored.
    fs::remove(active_run_file(settings), ec);
}

}  // namespace rigd::finetune
