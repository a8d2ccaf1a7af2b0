/*
 * Builds and appends the CSV records of the training resource log. csv_record joins fields that
 * csv_field quotes as needed. The three usage lists and the throughput become JSON array text
 * through json_list, so any list with two or more elements holds a comma and is quoted.
 * append_resource_row holds one process-wide mutex across the existence check and the write, so
 * two threads cannot both find a new file and both write the header.
 */
#include "dashboard/resource_log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "json/json_text.hpp"

namespace rigd::dashboard {

namespace {

std::string csv_field(const std::string& text) {
    // A field without any of these characters passes through unchanged; otherwise it is wrapped in
    // quotes and each inner quote is doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string json_list(const std::vector<double>& values) {
    boost::json::array array;
    for (double value : values) array.push_back(value);
    return json::dump(array, json::TextForm::python_default());
}

std::string csv_record(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line += ',';
        line += csv_field(fields[i]);
    }
    return line + "\r\n";
}

std::mutex append_mutex;

}  // namespace

std::string resource_log_header() {
    return csv_record(
        {"Timestamp", "DRAM_used_list", "VRAM_used_list", "SSD_used_list", "token_per_second", "energy_wh"});
}

std::string resource_log_record(const ResourceRow& row) {
    // The throughput is wrapped in a one-element list so that its column has the same array form
    // as the other lists, e.g. [0.0].
    return csv_record({row.timestamp, json_list(row.dram_used_gb), json_list(row.vram_used_gb),
                       json_list(row.ssd_used_gb), json_list({row.tokens_per_second}),
                       json::python_float_repr(row.energy_wh)});
}

std::filesystem::path resource_log_path(const std::filesystem::path& output_dir, const std::string& train_time) {
    return output_dir / (train_time + ".csv");
}

void append_resource_row(const std::filesystem::path& file, const ResourceRow& row) {
    std::lock_guard lock(append_mutex);
    std::error_code ec;
    // Folder creation errors are swallowed into ec; if the folder is still missing, opening the
    // file below fails and throws instead.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // std::filesystem::exists with an error code returns false on error, so a failed check counts
    // as a new file and the header is written.
    const bool is_new = !std::filesystem::exists(file, ec);
    // Binary mode keeps the CR LF line ends byte for byte.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    if (is_new) out << resource_log_header();
    out << resource_log_record(row);
    // The flush makes a failed write show up in the stream state before the check below.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace rigd::dashboard
