// The scratch SSD readings against the lsblk and df stand-ins, with the scratch mount point in a temporary folder.

#include "telemetry/scratch_ssd.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <system_error>
#include <vector>

#include "host_test_fixtures.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "telemetry/host_tools.hpp"

namespace rigd::telemetry {
namespace {

using host_test::FakeTools;
using host_test::FixtureMachine;
using test_support::ScopedEnv;

// Bytes in one GiB (2^30); the records divide byte counts by it to fill their `_gb` fields.
constexpr std::uint64_t kGiB = 1073741824;

// Serializes the record the way the HTTP layer does, so the tests compare the exact text that
// would be sent.
std::string json_of(const SsdDTO& ssd) { return json::dump(http::to_json(ssd)); }

TEST(HostSsdOutputs, DevicesMountedAtTheScratchPoint) {
    // Tree prefixes such as `└─` are stripped from the NAME column. A device is taken only when
    // its MOUNTPOINT equals the scratch point exactly. Devices come back in listing order with
    // duplicates kept: `md0` appears once under each member drive, while `sda2` on `/` is left
    // out.
    const std::string lsblk =
        "NAME        TYPE  MOUNTPOINT\n"
        "sda         disk  \n"
        "└─sda2      part  /\n"
        "nvme0n1     disk  \n"
        "└─md0       raid0 /media/user/nvme0\n"
        "nvme1n1     disk  \n"
        "└─md0       raid0 /media/user/nvme0\n"
        "nvme2n1     disk  /media/user/nvme0\n";
    EXPECT_EQ(scratch_devices_from_lsblk(lsblk, "/media/user/nvme0"),
              (std::vector<std::string>{"md0", "md0", "nvme2n1"}));
    // A scratch point that no line names gives an empty list, not an error.
    EXPECT_TRUE(scratch_devices_from_lsblk(lsblk, "/media/user/other").empty());

    // The Filesystem column must be exactly `/dev/<name>`, so `/dev/md01` is not taken for `md0`.
    // The first matching line wins, so `/second/mount` is never returned.
    const std::string df =
        "Filesystem      Size  Used Avail Use% Mounted on\n"
        "/dev/md01       916G   28K  870G   1% /srv/other\n"
        "/dev/md0        7.3T  2.1T  4.8T  31% /media/user/nvme0\n"
        "/dev/md0        7.3T  2.1T  4.8T  31% /second/mount\n";
    EXPECT_EQ(mount_point_from_df(df, "md0"), "/media/user/nvme0");
    // A name that only prefixes a device, or a device that df does not list, gives an empty
    // optional.
    EXPECT_FALSE(mount_point_from_df(df, "md"));
    EXPECT_FALSE(mount_point_from_df(df, "nvme0n1"));
}

// Traces the arithmetic of `ssd_record`: sizes are rounded to two decimals, the percent is used
// over used plus available, and I/O counters are not rounded.
TEST(HostSsdOutputs, RecordUnitsAndRoundings) {
    FileSystemUsage usage;
    usage.total = 1024 * kGiB;
    usage.used = 256 * kGiB + kGiB / 200;  // 256.005 GiB
    // Available is not total minus used, so a percent taken over the total would differ from the
    // one expected below.
    usage.available = 744 * kGiB;          // the rest is reserved for the administrator
    DiskCounters io;
    io.read_bytes = 3 * kGiB / 2;
    io.write_bytes = 7;
    const SsdDTO ssd = ssd_record("nvme0n1", usage, io);
    EXPECT_EQ(ssd.system_type, SystemType::SSD);
    EXPECT_EQ(ssd.name, "nvme0n1");
    EXPECT_EQ(ssd.total_gb, 1024.0);
    EXPECT_EQ(ssd.used_gb, 256.0);  // 256.005 is a hair below the half in binary
    // 256.005 / (256.005 + 744) = 0.256002, which comes out as 25.6. Dividing by the 1024 total
    // would give 25.0.
    EXPECT_EQ(ssd.used_percent, 25.6);
    // 3/2 GiB of reads gives exactly 1.5.
    EXPECT_EQ(ssd.read_bytes_gb, 1.5);
    EXPECT_EQ(ssd.write_bytes_gb, 7.0 / kGiB);  // not rounded

    // Without disk counters, both I/O fields are zero.
    const SsdDTO without_io = ssd_record("md0", usage, std::nullopt);
    EXPECT_EQ(without_io.read_bytes_gb, 0.0);
    EXPECT_EQ(without_io.write_bytes_gb, 0.0);
    // An all-zero usage gives a percent of 0.0, not the NaN of a zero-by-zero division.
    EXPECT_EQ(ssd_record("md0", FileSystemUsage{}, std::nullopt).used_percent, 0.0);
}

TEST(HostSsdOutputs, ModelsOfEveryBlockDevice) {
    // The MODEL header line is skipped, blank lines are dropped and surrounding blanks are
    // trimmed. Names inside a model keep their inner spaces.
    EXPECT_EQ(models_from_lsblk("MODEL\n\n  Samsung SSD 990 PRO 4TB  \n\nWDC WD40EFRX\n"),
              (std::vector<std::string>{"Samsung SSD 990 PRO 4TB", "WDC WD40EFRX"}));
    // Output with only the header gives no models.
    EXPECT_TRUE(models_from_lsblk("MODEL\n").empty());
}

// A fixture machine whose scratch mount point is a folder of its own, mounted there as far as the stand-ins say.
class HostSsd : public ::testing::Test {
protected:
    // `scratch_env_` is built from `machine_.paths`, which works only because `machine_` is
    // declared before it. The diskstats fixture counts 512-byte sectors: `nvme0n1` reads 2097152 ×
    // 512 = 1 GiB and writes 2 GiB; `md0` reads 0.5 GiB and writes 6291456 × 512 = 3 GiB.
    HostSsd() : scratch_env_("RIGD_FAKE_SCRATCH_MOUNT", machine_.paths.scratch_mount.string()) {
        machine_.proc("diskstats",
                      " 259       0 nvme0n1 5000 10 2097152 900 7000 20 4194304 1200 0 800 2100 0 0 0 0 0 0\n"
                      " 259       1 nvme1n1 10 0 80 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                      "   9       0 md0 100 0 1048576 0 50 0 6291456 0 0 0 0 0 0 0 0\n");
    }

    std::vector<SsdDTO> list_with(const char* lsblk, const char* df) {
        ScopedEnv lsblk_env("RIGD_FAKE_LSBLK", lsblk);
        ScopedEnv df_env("RIGD_FAKE_DF", df);
        return get_ssd_list(machine_.paths);
    }

    FakeTools tools_;
    FixtureMachine machine_;
    ScopedEnv scratch_env_;
};

TEST_F(HostSsd, NothingMountedGivesOneNotFoundRecord) {
    ScopedEnv lsblk_env("RIGD_FAKE_LSBLK", "unmounted");
    // With nothing mounted at the scratch point, a single placeholder named `NotFound`, with all
    // numbers zero, stands in for the list. It is counted as one drive.
    EXPECT_EQ(json_of(get_ssd_loading_state(machine_.paths)),
              R"({"system_type":"SSD","name":"NotFound","used_percent":0.0,"used_gb":0.0,"total_gb":0.0,)"
              R"("read_bytes_gb":0.0,"write_bytes_gb":0.0})");
    EXPECT_EQ(get_ssd_num(machine_.paths), 1u);
    // df is never run when lsblk finds no scratch device.
    EXPECT_EQ(tools_.calls_of("df"), 0u);
}

TEST_F(HostSsd, SingleDriveRecord) {
    const auto list = list_with("single", "single");
    ASSERT_EQ(list.size(), 1u);
    const SsdDTO& ssd = list.front();
    EXPECT_EQ(ssd.name, "nvme0n1");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(machine_.paths.scratch_mount.c_str(), &st), 0);
    // Expected size of the temporary folder's file system. The record rounds to two decimals, so
    // it may be off by up to half a hundredth.
    const double size_gb = static_cast<double>(st.f_blocks) * st.f_frsize / kGiB;
    EXPECT_NEAR(ssd.total_gb, size_gb, 0.005 + 1e-9);
    EXPECT_LE(ssd.used_gb, ssd.total_gb);
    EXPECT_GE(ssd.used_percent, 0.0);
    EXPECT_LE(ssd.used_percent, 100.0);
    // From the diskstats fixture: 2097152 sectors × 512 bytes = 1 GiB read, and 4194304 sectors =
    // 2 GiB written.
    EXPECT_EQ(ssd.read_bytes_gb, 1.0);
    EXPECT_EQ(ssd.write_bytes_gb, 2.0);
}

TEST_F(HostSsd, TwoDriveArrayGivesTwoIdenticalRecords) {
    // The array scenario lists `md0` under each of its two drives, and each listing gets its own
    // record.
    const auto list = list_with("array", "array");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "md0");
    EXPECT_EQ(list[0].read_bytes_gb, 0.5);
    EXPECT_EQ(list[0].write_bytes_gb, 3.0);
    // Both records read the same device, so their serialized forms match byte for byte.
    EXPECT_EQ(json_of(list[0]), json_of(list[1]));
}

TEST_F(HostSsd, DeviceThatDfDoesNotShowIsSkipped) {
    // A df that does not list the device, or that fails, does not raise. The device is skipped and
    // the `NotFound` placeholder is returned instead.
    for (const char* df : {"unmounted", "fail"}) {
        const auto list = list_with("single", df);
        ASSERT_EQ(list.size(), 1u) << df;
        EXPECT_EQ(list.front().name, "NotFound") << df;
    }
}

TEST_F(HostSsd, FailuresOfLsblkAndOfTheFileSystemPassToTheCaller) {
    {
        ScopedEnv lsblk_env("RIGD_FAKE_LSBLK", "fail");
        // An lsblk failure is not swallowed: both the drive list and the model names raise
        // `ToolError`.
        EXPECT_THROW(get_ssd_list(machine_.paths), ToolError);
        EXPECT_THROW(get_installed_ssd_name(), ToolError);
    }
    // lsblk and df list a mount point that is not there (any more).
    const std::string gone = (machine_.dir.path() / "gone").string();
    ScopedEnv scratch("RIGD_FAKE_SCRATCH_MOUNT", gone);
    machine_.paths.scratch_mount = gone;
    EXPECT_THROW(list_with("single", "single"), std::system_error);
}

TEST_F(HostSsd, InstalledModels) {
    // Models come from the default lsblk scenario in listing order, and a model fitted twice
    // appears twice.
    EXPECT_EQ(get_installed_ssd_name(), (std::vector<std::string>{"Samsung SSD 870 EVO 1TB", "Samsung SSD 990 PRO 4TB",
                                                                  "Samsung SSD 990 PRO 4TB"}));
}

}  // namespace
}  // namespace rigd::telemetry
