/*
 * Writes snapshots of the telemetry records into the process log and reads that log back.
 * logging_system_info points the process log at app.log in the configured log folder. It then
 * flattens each record from SystemInfo, after the HTTP JSON conversion, into one line with
 * record_log_line. read_system_info_log reads the same path. schedule_logging_system_info repeats
 * the snapshot through a chain of detached threads.
 */
#include "telemetry/system_info_log.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "common/diagnostics.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "telemetry/system_info.hpp"

namespace rigd::telemetry {
namespace fs = std::filesystem;

namespace {

// Both the writer and the reader take the path from the "default_log_dir" setting, so they always
// agree on the file; value() throws when the setting gives none.
fs::path log_file(const Settings& settings) {
    return fs::path(settings.load_finetune_path("default_log_dir").value()) / "app.log";
}

}  // namespace

// Strings go in without quotes, so {"a":"x","b":"y"} gives "a=x b=y"; as_object() throws for a
// value that is not an object.
std::string record_log_line(const boost::json::value& record) {
    std::string line;
    for (const auto& member : record.as_object()) {
        if (!line.empty()) line += ' ';
        line += member.key();
        line += '=';
        const auto& value = member.value();
        line += value.is_string() ? std::string(value.get_string())
                                  : json::dump(value, json::TextForm::python_default());
    }
    return line;
}

void logging_system_info(const Settings& settings) {
    const fs::path file = log_file(settings);
    fs::create_directories(file.parent_path());
    diag::configure_log_file(file);  // only the first configuration of the process holds
    const SystemInfo info(settings.machine());
    for (const auto& gpu : info.gpu_loading_state()) diag::info(record_log_line(http::to_json(gpu)));
    diag::info(record_log_line(http::to_json(info.cpu_loading_state())));
    diag::info(record_log_line(http::to_json(info.ssd_loading_state())));
    diag::info(record_log_line(http::to_json(info.ram_loading_state())));
    diag::info(record_log_line(http::to_json(info.network_info())));
}

void schedule_logging_system_info(const Settings& settings) {
    logging_system_info(settings);
    // Each round runs on the thread the previous round started: it snapshots, then starts the next
    // thread and ends. So only the first snapshot's error reaches the caller, and a later one ends
    // the chain with a diagnostic.
    std::thread([&settings] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        try {
            schedule_logging_system_info(settings);
        } catch (const std::exception& error) {
            diag::error(std::string("System information log stopped: ") + error.what());
        }
    }).detach();
}

std::string read_system_info_log(const Settings& settings) {
    const fs::path file = log_file(settings);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace rigd::telemetry
