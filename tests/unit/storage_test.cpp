// The storage module's readers of lsblk and PowerShell output, the drive list against the drive stand-ins (which
// drives are kept out), and administrator commands through the sudo stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_fixtures.hpp"
#include "storage/admin_command.hpp"
#include "storage/failure.hpp"
#include "storage/mount.hpp"
#include "storage/ssd_list.hpp"
#include "test_support.hpp"

namespace rigd::storage {
namespace {

namespace fs = std::filesystem;
using telemetry::host_test::FakeTools;
using test_support::ScopedEnv;
using test_support::TempDir;

// Flattens each entry to "device:status", so a whole list compares in one EXPECT_EQ.
std::vector<std::string> devices_of(const std::vector<SSDEntry>& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.device + ":" + entry.mount_status);
    return names;
}

// Only nvme rows that have a model are expected to survive. Both sda rows and the model-less
// nvme1n1 are left out.
TEST(StorageListing, LsblkDriveLines) {
    const std::string lsblk =
        "NAME    MODEL                     SIZE TYPE\n"
        "sda     Samsung SSD 870 EVO 1TB 931.5G disk\n"
        "nvme0n1 Samsung SSD 990 PRO 4TB   3.6T disk\n"
        "nvme1n1                         931.5G disk\n"  // no model: skipped
        "nvme2n1 KINGSTON   SNV2S1000G   931.5G disk\n";
    // Name comes first and size and type are the last two columns. The model is everything in
    // between.
    const auto list = ssds_from_lsblk(lsblk);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].device, "nvme0n1");
    EXPECT_EQ(list[0].model, "Samsung SSD 990 PRO 4TB");
    EXPECT_EQ(list[0].size, "3.6T");
    EXPECT_EQ(list[0].type, "disk");
    EXPECT_EQ(list[1].model, "KINGSTON SNV2S1000G");  // runs of blanks become one
    EXPECT_TRUE(ssds_from_lsblk("NAME MODEL SIZE TYPE\nsda WDC WD40EFRX 3.6T disk\n").empty());
}

// CR/LF endings, the header, the dash line and blank lines are ignored. The row whose last field
// is not a number is dropped, and the remaining rows are typed "NVMe".
TEST(StorageListing, PowerShellTableAndSizes) {
    const std::string table =
        "\r\nDeviceID           Caption                       Size\r\n"
        "--------           -------                       ----\r\n"
        "\\\\.\\PHYSICALDRIVE0 Samsung SSD 990 PRO 2TB 2000396321280\r\n"
        "\\\\.\\PHYSICALDRIVE3 Generic STORAGE DEVICE USB Device\r\n"  // a card reader without a medium
        "\\\\.\\PHYSICALDRIVE2 WD_BLACK SN850X 1000GB  1000204886016\r\n\r\n";
    const auto list = ssds_from_powershell(table);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].device, "\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(list[0].model, "Samsung SSD 990 PRO 2TB");
    // 2000396321280 / 1e9 = 2000.396..., rounded to two places gives 2000.4, printed without a
    // trailing zero.
    EXPECT_EQ(list[0].size, "2000.4GB");
    EXPECT_EQ(list[0].type, "NVMe");
    EXPECT_EQ(list[1].size, "1000.2GB");

    // Python's round(bytes / 1e9, 2) printed as Python prints a float.
    const std::vector<std::pair<std::string, std::string>> sizes = {{"500107862016", "500.11GB"},
                                                                    {"256060514304", "256.06GB"},
                                                                    {"1005000000", "1.0GB"},  // 1.00499...
                                                                    {"0", "0.0GB"},
                                                                    {"15000000000000", "15000.0GB"}};
    // Whole numbers keep one decimal, as Python prints them: 15000000000000 gives "15000.0GB" and
    // 0 gives "0.0GB".
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_in_gb_text(bytes), text) << bytes;
    // Only plain digit strings convert. Empty text, letters, a sign or an exponent give an empty
    // result.
    for (const char* bad : {"", "12a", "-5", "1e9"}) EXPECT_FALSE(size_in_gb_text(bad)) << bad;
}

TEST(StorageListing, ScratchMountPoints) {
    const fs::path scratch = "/media/user/nvme0";
    // A path counts as inside if it equals the scratch mount point or lies below it, with or
    // without a trailing slash.
    for (const char* inside : {"/media/user/nvme0", "/media/user/nvme0/", "/media/user/nvme0/zero_stage_3/x"}) {
        EXPECT_TRUE(is_scratch_mount_point(inside, scratch)) << inside;
    }
    // A shared character prefix such as nvme01, the parent folder, the root, swap and the empty
    // string all count as outside.
    for (const char* outside : {"/", "/media/user/nvme01", "/media/user", "[SWAP]", "/boot/efi", ""}) {
        EXPECT_FALSE(is_scratch_mount_point(outside, scratch)) << outside;
    }
    // A trailing slash on the scratch side is also tolerated.
    EXPECT_TRUE(is_scratch_mount_point("/media/user/nvme0/a", "/media/user/nvme0/"));
}

TEST(StorageListing, WslDriveNames) {
    EXPECT_EQ(wsl_drive_name("\\\\.\\PHYSICALDRIVE2"), "PHYSICALDRIVE2");
    EXPECT_EQ(wsl_drive_name("PHYSICALDRIVE0"), "PHYSICALDRIVE0");
    EXPECT_EQ(wsl_drive_name("\\\\.\\DISK1"), "\\\\.\\DISK1");
}

// A machine of drives for the stand-ins: its state folder and a scratch mount point of its own.
class StorageMachine : public ::testing::Test {
protected:
    StorageMachine() : state_env_("RIGD_FAKE_DRIVES", dir_.path().string()) {
        machine_.scratch_mount = dir_.path() / "media" / "user" / "nvme0";
        machine_.md_dir = dir_.path() / "dev" / "md";
        machine_.proc_version = dir_.write("version", "Linux version 6.8.0-45-generic #45-Ubuntu SMP\n");
    }

    void state(const std::string& file, const std::string& rows) const { dir_.write(file, rows); }
    std::string scratch() const { return machine_.scratch_mount.string(); }

    FakeTools tools_;
    TempDir dir_;
    ScopedEnv state_env_;
    MachinePaths machine_;
};

// A drive is kept out when it or anything below it (partition, LVM volume, array) is mounted
// outside the scratch point. For example, nvme2n1 goes through nvme2n1p1 to vg-home at /home. The
// array members mounted at the scratch point stay as "mounted", and nvme6n1 with its unmounted
// partition stays as "unmounted".
TEST_F(StorageMachine, DrivesHoldingOtherMountedFileSystemsAreKeptOut) {
    state("drives",
          "nvme0n1|Samsung SSD 990 PRO 4TB|3.6T|disk\n"   // the system: / and /boot/efi on partitions
          "nvme1n1|WD_BLACK SN850X 1000GB|931.5G|disk\n"  // swap in use
          "nvme2n1|KINGSTON SNV2S1000G|931.5G|disk\n"     // an LVM volume on a partition holds /home
          "nvme3n1|Samsung SSD 990 PRO 4TB|3.6T|disk\n"   // array members at the scratch mount point
          "nvme4n1|Samsung SSD 990 PRO 4TB|3.6T|disk\n"
          "nvme5n1|Crucial T700 2TB|1.8T|disk\n"  // mounted at a folder whose name only begins alike
          "nvme6n1|Crucial T700 2TB|1.8T|disk\n"  // free, with an unmounted partition
          "sda|WDC WD40EFRX|3.6T|disk\n");
    state("children",
          "nvme0n1|nvme0n1p1|part\nnvme0n1|nvme0n1p2|part\nnvme1n1|nvme1n1p1|part\nnvme2n1|nvme2n1p1|part\n"
          "nvme2n1p1|vg-home|lvm\nnvme3n1|md127|raid0\nnvme4n1|md127|raid0\nnvme6n1|nvme6n1p1|part\n");
    state("mounts", "nvme0n1p1|/boot/efi\nnvme0n1p2|/\nnvme1n1p1|[SWAP]\nvg-home|/home\nmd127|" + scratch() +
                        "\nnvme5n1|" + scratch() + "1\n");
    const auto list = show_ssds(machine_);
    EXPECT_EQ(devices_of(list), (std::vector<std::string>{"nvme3n1:mounted", "nvme4n1:mounted", "nvme6n1:unmounted"}));
    // Only the two array members count as mounted; nvme6n1 is listed but not counted.
    EXPECT_EQ(count_mounted_ssds(list), 2u);
    EXPECT_EQ(return_mounted_ssds_name(list), (std::vector<std::string>{"nvme3n1", "nvme4n1"}));
    // The operation on its own still tells what is mounted anywhere.
    EXPECT_EQ(is_mounted(machine_, "nvme0n1"), "mounted");
    EXPECT_EQ(is_mounted(machine_, "nvme6n1"), "unmounted");
    // An unknown drive reads as "unmounted" rather than raising.
    EXPECT_EQ(is_mounted(machine_, "nvme9n1"), "unmounted");  // lsblk fails
}

TEST_F(StorageMachine, ListingFailureNamesTheTool) {
    ScopedEnv lsblk("RIGD_FAKE_LSBLK", "fail");
    try {
        show_ssds(machine_);
        FAIL() << "no failure";
    } catch (const StorageFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot list the drives: lsblk exited with status 1: lsblk: failed to access sysfs directory: "
                  "/sys/dev/block: No such file or directory");
    }
}

class AdminCommand : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "s3cret pass";
    FakeTools tools_;
    ScopedEnv password_{"RIGD_FAKE_SUDO_PASSWORD", kPassword};
    TempDir dir_;
};

// The folder name holds a blank, so the command's arguments must arrive as separate words.
TEST_F(AdminCommand, PasswordGoesToSudosInputOnly) {
    const fs::path folder = dir_.path() / "a b";
    EXPECT_EQ(run_command({"mkdir", "-p", folder.string()}, kPassword), "");
    EXPECT_TRUE(fs::is_directory(folder));
    // Output is trimmed: "  out  " becomes "out".
    EXPECT_EQ(run_command({"echo", "  out  "}, kPassword), "out");
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Skipping the program name, the recorded call is -S followed by the command, so the password
    // never appears among the arguments.
    EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end()),
              (std::vector<std::string>{"-S", "mkdir", "-p", folder.string()}));
}

// A wrong password must fail with "Command failed: " followed by sudo's own error text. The last
// 34 characters are exactly sudo's final line, and the command never runs.
TEST_F(AdminCommand, FailuresCarrySudosOrTheCommandsErrorOutput) {
    try {
        run_command({"mkdir", "-p", (dir_.path() / "x").string()}, "wrong");
        FAIL() << "no failure";
    } catch (const StorageFailure& failure) {
        const std::string text = failure.what();
        EXPECT_EQ(text.rfind("Command failed: [sudo] password for ", 0), 0u) << text;
        EXPECT_NE(text.find("Sorry, try again."), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 34), "sudo: 1 incorrect password attempt") << text;
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    try {
        // When the command itself fails, its error output becomes the message, trimmed so it ends
        // in 'y' rather than a line break.
        run_command({"ls", (dir_.path() / "missing").string()}, kPassword);
        FAIL() << "no failure";
    } catch (const StorageFailure& failure) {
        const std::string text = failure.what();
        EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
        EXPECT_EQ(text.back(), 'y');  // trimmed
    }
    // A failing exit status must not throw here; the test passes as long as this call returns.
    run_command_failure_ignored({"false"}, kPassword);
}

TEST_F(AdminCommand, PasswordNeverShowsInAFailure) {
    // A password with a line break would answer the command's questions: refused before anything runs.
    for (const std::string& bad : std::vector<std::string>{"pass\nword", "pass\rword", std::string("pass\0word", 9)}) {
        EXPECT_THROW(run_command({"true"}, bad), StorageFailure);
        // mount_ssd applies the same check. The empty call record shows no tool ran for any bad
        // password.
        EXPECT_THROW(mount_ssd(MachinePaths{}, "nvme0n1", bad), StorageFailure);
    }
    EXPECT_TRUE(tools_.calls().empty());

    // Where sudo asks for no password, the line reaches the command, which may print it: masked.
    dir_.write("bin/sudo", "#!/bin/bash\nshift\nexec \"$@\"\n");
    fs::permissions(dir_.path() / "bin" / "sudo", fs::perms::owner_all);
    ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    try {
        run_command({"bash", "-c", "cat >&2; exit 3"}, kPassword);
        FAIL() << "no failure";
    } catch (const StorageFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), "Command failed: ********");
    }
}

}  // namespace
}  // namespace rigd::storage
