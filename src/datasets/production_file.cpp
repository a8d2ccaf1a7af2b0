/*
 * Locates a production run's dataset file and reads it as a JSON list. load_list parses the file
 * and throws with the cause when it cannot be read or is not a list. calculate_progress and
 * read_records catch that, print it and fall back to 0.0 or an empty list, so a file that does not
 * parse never throws out to the caller.
 */
#include "datasets/production_file.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "json/json_parse.hpp"
#include "telemetry/rounding.hpp"

namespace rigd::datasets {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The file's list; nothing when the file does not exist. Throws with the cause when it cannot be read or parsed.
std::optional<bj::array> load_list(const fs::path& file) {
    // The error_code overload does not throw: a path whose existence cannot be checked counts as
    // absent, like a file the worker has not written yet.
    std::error_code exists_error;
    if (!fs::exists(file, exists_error)) return std::nullopt;
    const std::optional<std::string> text = read_text_file(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    boost::system::error_code ec;
    bj::value value = json::parse(*text, ec);
    if (ec) throw std::runtime_error(file.string() + " is no JSON: " + ec.message());
    if (!value.is_array()) throw std::runtime_error(file.string() + " holds no list of records");
    // The array is moved out of the parsed value instead of being copied.
    return std::move(value.get_array());
}

}  // namespace

fs::path datasets_folder(const Settings& settings) { return settings.load_finetune_path("default_datasets_path").value(); }

fs::path production_file(const Settings& settings, const std::string& name) {
    return datasets_folder(settings) / (name + ".json");
}

double calculate_progress(const fs::path& file, long long total) {
    try {
        const std::optional<bj::array> records = load_list(file);
        if (!records) return 0.0;
        // The records are counted against the target, with the target floored at 1. For example,
        // 350 records of 700 give 50.0. A total of 0 divides by 1, so 3 records give 300, which
        // the next line caps.
        const double share = static_cast<double>(records->size()) / static_cast<double>(std::max(1LL, total)) * 100;
        // The value is rounded to one decimal first, then capped, so a file holding more records
        // than the target still reports 100.0.
        return std::min(telemetry::round_decimals(share, 1), 100.0);
    } catch (const std::exception& error) {
        diag::print(std::string("Error in calculate_progress : ") + error.what());
        return 0.0;
    }
}

bj::array read_records(const fs::path& file) {
    try {
        // An absent file is no error and answers an empty list without printing.
        return load_list(file).value_or(bj::array{});
    } catch (const std::exception& error) {
        diag::print(std::string("Error reading the produced records: ") + error.what());
        return {};
    }
}

}  // namespace rigd::datasets
