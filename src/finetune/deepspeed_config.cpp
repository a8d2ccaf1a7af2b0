/*
 * Maps a memory-placement label to the path of a DeepSpeed configuration file inside the
 * LLaMA-Factory checkout, choosing the file variant by the Ubuntu release read from os-release.
 * map__deepspeed_config_json reads the release anew on each call, looks the label up in the fixed
 * table and joins the file name to the checkout directory. An unknown label yields the text
 * "Invalid mode" in place of a path.
 */
#include "finetune/deepspeed_config.hpp"

#include <array>
#include <fstream>

namespace rigd::finetune {
namespace {

// One row per placement: the exact label and the file names for 22.04 (also used for an
// unrecognised release) and for 24.04.
struct PlacementFiles {
    std::string_view placement;
    std::string_view release_22_and_other;
    std::string_view release_24;
};

// On 24.04 the "parameters in DRAM, optimizers on SSD" placement shares the 3d file with the last one; that is
// intended, not a slip (multimodal runs choose differently).
constexpr std::array<PlacementFiles, 6> kFiles = {{
    {"VRAM Only", "deepspeed_stage1.json", "deepspeed_stage1.json"},
    {"VRAM + DRAM (optimizers)", "deepspeed_stage2.json", "deepspeed_stage2_2404.json"},
    {"VRAM + DRAM (optimizers) + DRAM (parameters)", "deepspeed_stage3a.json", "deepspeed_stage3a_2404.json"},
    {"VRAM + DRAM (optimizers) + SSD (parameters)", "deepspeed_stage3b.json", "deepspeed_stage3b_2404.json"},
    {"VRAM + DRAM (parameters) + SSD (optimizers)", "deepspeed_stage3c.json", "deepspeed_stage3d_2404.json"},
    {"VRAM + DRAM + SSD (optimizers + parameters)", "deepspeed_stage3d.json", "deepspeed_stage3d_2404.json"},
}};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

UbuntuRelease read_ubuntu_release(const std::filesystem::path& os_release) {
    std::ifstream in(os_release);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first VERSION_ID line counts: one without '=' ends the search as other, and
        // later lines are not tried.
        if (!line.starts_with("VERSION_ID")) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) return UbuntuRelease::other;
        std::string value;
        // Quotes of either kind are dropped after trimming, so VERSION_ID="24.04" yields 24.04 and
        // thus v24.
        for (const char c : trim(std::string_view(line).substr(equals + 1))) {
            if (c != '"' && c != '\'') value += c;
        }
        if (value.starts_with("22.")) return UbuntuRelease::v22;
        if (value.starts_with("24.")) return UbuntuRelease::v24;
        return UbuntuRelease::other;
    }
    return UbuntuRelease::other;
}

std::string deepspeed_file_name(std::string_view placement, UbuntuRelease release) {
    for (const auto& files : kFiles) {
        // Labels must match exactly, case and spacing included; v22 and other both take the first
        // file column.
        if (files.placement == placement) {
            return std::string(release == UbuntuRelease::v24 ? files.release_24 : files.release_22_and_other);
        }
    }
    return "";
}

std::string map__deepspeed_config_json(const Settings& settings, std::string_view placement) {
    const std::string name = deepspeed_file_name(placement, read_ubuntu_release(settings.machine().os_release));
    if (name.empty()) return "Invalid mode";
    return settings.llama_factory_dir() + "/deepspeed/" + name;
}

}  // namespace rigd::finetune
