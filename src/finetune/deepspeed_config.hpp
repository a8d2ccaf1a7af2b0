#pragma once
// Which DeepSpeed configuration file of the LLaMA-Factory checkout serves a memory placement: the files
// differ by Ubuntu release. Free functions; the release is read from the file each time it is asked for.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/settings.hpp"

namespace rigd::finetune {

enum class UbuntuRelease { v22, v24, other };

// From the first line of os-release that begins with VERSION_ID: "22.x" and "24.x" are those releases;
// any other value, no such line or an unreadable file is `other`.
UbuntuRelease read_ubuntu_release(const std::filesystem::path& os_release);

// The file name for a placement on a release, or "" for a placement the table lacks.
std::string deepspeed_file_name(std::string_view placement, UbuntuRelease release);

// "<checkout>/deepspeed/<file>" for the placement on this machine, or the text "Invalid mode", which the script
// carries unchanged so the launcher reports it.
std::string map__deepspeed_config_json(const Settings& settings, std::string_view placement);

}  // namespace rigd::finetune
