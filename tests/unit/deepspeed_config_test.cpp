/*
 * Tests how a DeepSpeed config file is chosen. read_ubuntu_release classifies an os-release file
 * by its first VERSION_ID line. deepspeed_file_name maps placement text and release to a file
 * name. map__deepspeed_config_json reads the release at each call and joins the file name onto the
 * LLaMA-Factory checkout path, which is itself read from a file under the temp root.
 */
#include "finetune/deepspeed_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.hpp"
#include "test_support.hpp"

namespace rigd::finetune {
namespace {

using test_support::TempDir;

struct ReleaseCase {
    std::string name;
    std::string os_release;  // empty: no file at all
    UbuntuRelease expected;
};

TEST(DeepspeedConfig, ReadsTheUbuntuReleaseFromOsRelease) {
    const std::vector<ReleaseCase> cases = {
        {"jammy", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", UbuntuRelease::v22},
        {"noble without quotes", "NAME=Ubuntu\nVERSION_ID=24.04\n", UbuntuRelease::v24},
        {"a later 24 point release", "VERSION_ID=\"24.10\"\n", UbuntuRelease::v24},
        {"focal is neither", "VERSION_ID=\"20.04\"\n", UbuntuRelease::other},
        {"only the first VERSION_ID line counts", "VERSION_ID=\"20.04\"\nVERSION_ID=\"24.04\"\n", UbuntuRelease::other},
        {"a release that merely contains 22", "VERSION_ID=\"122.04\"\n", UbuntuRelease::other},
        {"no VERSION_ID line", "NAME=Debian\nID=debian\n", UbuntuRelease::other},
        {"no file", "", UbuntuRelease::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // An empty case points at a path that does not exist.
        const auto file = c.os_release.empty() ? dir.path() / "missing" : dir.write("os-release", c.os_release);
        EXPECT_EQ(read_ubuntu_release(file), c.expected);
    }
}

struct PlacementCase {
    std::string placement;
    std::string release_22_and_other;
    std::string release_24;
};

TEST(DeepspeedConfig, ChoosesTheFileOfEachPlacementByRelease) {
    // Placements must match exactly. A lowercase variant or an empty text yields an empty name.
    const std::vector<PlacementCase> cases = {
        {"VRAM Only", "deepspeed_stage1.json", "deepspeed_stage1.json"},
        {"VRAM + DRAM (optimizers)", "deepspeed_stage2.json", "deepspeed_stage2_2404.json"},
        {"VRAM + DRAM (optimizers) + DRAM (parameters)", "deepspeed_stage3a.json", "deepspeed_stage3a_2404.json"},
        {"VRAM + DRAM (optimizers) + SSD (parameters)", "deepspeed_stage3b.json", "deepspeed_stage3b_2404.json"},
        // 3d on 24.04, not 3c.
        {"VRAM + DRAM (parameters) + SSD (optimizers)", "deepspeed_stage3c.json", "deepspeed_stage3d_2404.json"},
        {"VRAM + DRAM + SSD (optimizers + parameters)", "deepspeed_stage3d.json", "deepspeed_stage3d_2404.json"},
        {"vram only", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placement);
        // The other release always gets the same file as 22.04.
        EXPECT_EQ(deepspeed_file_name(c.placement, UbuntuRelease::v22), c.release_22_and_other);
        EXPECT_EQ(deepspeed_file_name(c.placement, UbuntuRelease::other), c.release_22_and_other);
        EXPECT_EQ(deepspeed_file_name(c.placement, UbuntuRelease::v24), c.release_24);
    }
}

TEST(DeepspeedConfig, NamesTheFileInTheCheckoutOfThisMachine) {
    TempDir dir;
    MachinePaths machine;
    machine.tmp_root = dir.path() / "tmp";
    machine.os_release = dir.write("os-release", "VERSION_ID=\"24.04\"\n");
    // The trailing newline in the path file is not part of the joined path.
    dir.write("tmp/_LLaMA_temp/llama_factory_path.txt", "/opt/LLaMA-Factory\n");
    const Settings settings(false, dir.path() / "tree", dir.path() / "home", machine, "local");

    // With 24.04, this placement gets the 3d_2404 file under deepspeed/ in the checkout.
    EXPECT_EQ(map__deepspeed_config_json(settings, "VRAM + DRAM (parameters) + SSD (optimizers)"),
              "/opt/LLaMA-Factory/deepspeed/deepspeed_stage3d_2404.json");
    // An unknown placement is carried to the launcher as this text, which then fails there.
    EXPECT_EQ(map__deepspeed_config_json(settings, "VRAM + HDD"), "Invalid mode");

    // The release is read at each choice, and an unreadable file picks the 22 column.
    std::filesystem::remove(machine.os_release);
    // Without the os-release file, the 22 column's stage2 file is chosen.
    EXPECT_EQ(map__deepspeed_config_json(settings, "VRAM + DRAM (optimizers)"),
              "/opt/LLaMA-Factory/deepspeed/deepspeed_stage2.json");
}

}  // namespace
}  // namespace rigd::finetune
