#pragma once
// The dataset folder of LLaMA-Factory as the saving and the preview see it: <Name>.json files of records and the
// dataset_info.json catalogue that enrols them. Every file is replaced whole, so a training run that reads the
// catalogue meanwhile sees the old one or the new one. Blocking: worker threads only.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace rigd::datasets {

// Whether a dataset name can be a file name of the folder: not empty, no "/", not "." or "..".
bool is_plain_name(const std::string& name);

// The SHA-1 of the name's bytes, as 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::string& text);

// <folder>/<name>.json holding the records: UTF-8 unescaped, four-space indentation, keys in alphabetical order.
void write_dataset(const std::filesystem::path& folder, const std::string& name, const boost::json::value& records);

// Puts the name's entry first in <folder>/dataset_info.json, followed by every other entry in its order; an entry
// the name already had keeps its value. Throws (with the cause) when the catalogue is missing or unreadable;
// nothing is then changed.
void enroll_dataset(const std::filesystem::path& folder, const std::string& name);

// The first records of every dataset file in the folder, in listing order: [{"name", "data"}, ...]. Absent when
// the folder cannot be listed or one of its dataset files is not JSON.
std::optional<boost::json::array> preview_datasets(const std::filesystem::path& folder);

}  // namespace rigd::datasets
