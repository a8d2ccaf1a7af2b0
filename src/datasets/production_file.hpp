#pragma once
// The dataset file that a production run's worker rewrites after every chunk (<Name>.json in the datasets folder):
// the service reads it for the progress and for the records produced so far. Blocking: worker threads only.

#include <boost/json/array.hpp>
#include <filesystem>
#include <string>

#include "common/settings.hpp"

namespace rigd::datasets {

// The datasets folder: where the worker writes and the fine-tuning runs read.
std::filesystem::path datasets_folder(const Settings& settings);

// <datasets folder>/<name>.json
std::filesystem::path production_file(const Settings& settings, const std::string& name);

// The records in the file divided by the larger of 1 and `total`, in percent, rounded to one decimal (as Python's
// round does it) and at most 100.0. 0.0 when the file does not exist, and when it cannot be read or is no list
// (which is printed).
double calculate_progress(const std::filesystem::path& file, long long total);

// The records the file holds; empty when it does not exist, and when it cannot be read or is no list (printed).
boost::json::array read_records(const std::filesystem::path& file);

}  // namespace rigd::datasets
