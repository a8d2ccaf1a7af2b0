#pragma once
// Where the model library keeps models: the download folder (chosen by the user, remembered in
// default_model_download_path.txt of the datasets folder, else the well-known model folder), a model's folder in
// it, and the temporary folder a download clones into. Blocking (reads a file): worker threads only.

#include <filesystem>
#include <string>

#include "common/settings.hpp"

namespace rigd::downloads {

std::filesystem::path download_folder(const Settings& settings);
// Writes the choice; throws with the cause when it cannot.
void save_download_folder(const Settings& settings, const std::string& folder);
// <download folder>/<last "/"-separated part of the name>
std::filesystem::path model_folder(const Settings& settings, const std::string& name);
std::filesystem::path temp_clone_folder(const Settings& settings);

// The last "/"-separated part of a model name, when it can name a folder of the download folder: not empty, "."
// or "..".
bool is_folder_name(const std::string& last_part);
std::string last_part(const std::string& name);

}  // namespace rigd::downloads
