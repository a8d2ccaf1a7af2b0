/*
 * Tests how resource-log CSV rows are formatted, where the file lives and how rows are appended.
 * Lines end in CRLF, and each list is written as JSON-style array text. The header is written only
 * when the file is new, and a path that cannot be written raises std::runtime_error.
 */
#include "dashboard/resource_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace rigd::dashboard {
namespace {

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DashboardResourceLog, ListsAreJsonArrayTextsQuotedOnlyWhenTheyHoldAComma) {
    // The fields are the timestamp, then the DRAM, VRAM and SSD lists, then tokens per second and
    // energy in Wh.
    ResourceRow row{"2025-04-11T09:00:02.5", {31.25}, {0.5, 20.0}, {0.0}, 8192.0, 1.25};
    // Single-element lists contain no comma, so they stay unquoted. The VRAM list has a comma and
    // is quoted. Tokens per second is written as a one-element list.
    EXPECT_EQ(resource_log_record(row), "2025-04-11T09:00:02.5,[31.25],\"[0.5, 20.0]\",[0.0],[8192.0],1.25\r\n");

    row.vram_used_gb.clear();
    // A very small rate is written in exponent form, [1e-05], and an empty list as [].
    row.tokens_per_second = 1e-05;
    row.energy_wh = 0;
    EXPECT_EQ(resource_log_record(row), "2025-04-11T09:00:02.5,[31.25],[],[0.0],[1e-05],0.0\r\n");
}

TEST(DashboardResourceLog, HeaderIsWrittenOncePerFileAndRowsAreAppended) {
    test_support::TempDir dir;
    const auto file = resource_log_path(dir.path() / "output", "2025-04-11_09-00-00");
    EXPECT_EQ(file, dir.path() / "output" / "2025-04-11_09-00-00.csv");

    // These rows give only five values. The fifth becomes token_per_second ([3.5] in row two), and
    // energy_wh is left at its default and written as 0.0.
    append_resource_row(file, {"t1", {1.5}, {0.5, 20.0}, {2.0}, 0.0});
    append_resource_row(file, {"t2", {1.75}, {0.5, 21.0}, {2.0}, 3.5});

    EXPECT_EQ(read_all(file),
              "Timestamp,DRAM_used_list,VRAM_used_list,SSD_used_list,token_per_second,energy_wh\r\n"
              "t1,[1.5],\"[0.5, 20.0]\",[2.0],[0.0],0.0\r\n"
              "t2,[1.75],\"[0.5, 21.0]\",[2.0],[3.5],0.0\r\n");
}

TEST(DashboardResourceLog, AnUnwritableFileIsAnError) {
    test_support::TempDir dir;
    // Because a file named output already exists, the output folder cannot be created.
    const auto blocker = dir.write("output", "a file where the folder should be");
    EXPECT_THROW(append_resource_row(blocker / "run.csv", {"t", {1.0}, {}, {0.0}, 0.0}), std::runtime_error);
}

}  // namespace
}  // namespace rigd::dashboard
