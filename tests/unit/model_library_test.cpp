/*
 * Tests the model-download helpers: reading and formatting size texts, checking the catalogue's
 * sizes, summing a folder's files, rounding used by the status, and checking folder names.
 */
#include <gtest/gtest.h>

#include "downloads/catalogue.hpp"
#include "downloads/library_paths.hpp"
#include "downloads/sizes.hpp"
#include "test_support.hpp"

namespace rigd::downloads {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Formatting rounds to two decimals and drops the space. Parsing uses decimal units (GB is 10^9),
// ignores case and surrounding spaces, and rejects unknown units.
TEST(ModelLibrary, SizeTexts) {
    EXPECT_EQ(format_size("3.03612GB"), "3.04GB");
    EXPECT_EQ(format_size("17.27816 GB"), "17.28GB");
    EXPECT_EQ(format_size("1377.19385GB"), "1377.19GB");
    for (const char* bad : {"GB", "abcGB", "", "1.2.3GB"}) {
        EXPECT_THROW(format_size(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(size_to_bytes("3.03612GB"), 3036120000u);
    EXPECT_EQ(size_to_bytes(" 17.27816 gb "), 17278160000u);
    EXPECT_EQ(size_to_bytes("1.5TB"), 1500000000000u);
    EXPECT_EQ(size_to_bytes("2KB"), 2000u);
    EXPECT_EQ(size_to_bytes("12 bytes"), std::nullopt);
    EXPECT_EQ(size_to_bytes("xGB"), std::nullopt);
    // Every catalogue size must both parse and format. The catalogue has 80 entries, and lookup
    // needs the full identifier.
    for (const CatalogueModel& model : catalogue()) {
        EXPECT_TRUE(size_to_bytes(model.size).has_value()) << model.identifier;
        EXPECT_NO_THROW(format_size(model.size)) << model.identifier;
    }
    EXPECT_EQ(catalogue().size(), 80u);
    EXPECT_NE(find_model("google/gemma-2-9b-it"), nullptr);
    EXPECT_EQ(find_model("gemma-2-9b-it"), nullptr);
}

TEST(ModelLibrary, FolderSizeCountsRegularFilesOnly) {
    const TempDir dir;
    dir.write("model/a.bin", std::string(1000, 'a'));
    dir.write("model/deep/er/b.bin", std::string(234, 'b'));
    dir.write("outside.bin", std::string(5000, 'c'));
    fs::create_symlink(dir.path() / "outside.bin", dir.path() / "model/link.bin");
    fs::create_directory_symlink(dir.path(), dir.path() / "model/deep/loop");
    // Only the two regular files count: 1000 + 234 = 1234. The file link and the loop back to the
    // root are not followed.
    EXPECT_EQ(folder_size(dir.path() / "model"), 1234u);
    EXPECT_EQ(folder_size(dir.path() / "missing"), 0u);
}

TEST(ModelLibrary, StatusRoundsToTenThousandBytesFirst) {
    // Rounds to the nearest ten thousand, with ties to even: 15000 → 20000, 25000 → 20000.
    EXPECT_EQ(round_to_ten_thousand(14999), 10000u);
    EXPECT_EQ(round_to_ten_thousand(15000), 20000u);  // halves to even
    EXPECT_EQ(round_to_ten_thousand(25000), 20000u);
    EXPECT_EQ(round_to_ten_thousand(25001), 30000u);
    const TempDir dir;
    EXPECT_EQ(model_status(dir.path() / "none", 30000), "None");
    const fs::path file = dir.write("m/weights", "");
    fs::resize_file(file, 25001);
    // 25001 rounds to 30000, equal to the expected size, so "Full". 25000 rounds to 20000, so
    // "Missing".
    EXPECT_EQ(model_status(dir.path() / "m", 30000), "Full");
    fs::resize_file(file, 25000);
    EXPECT_EQ(model_status(dir.path() / "m", 30000), "Missing");
}

TEST(ModelLibrary, FolderNames) {
    EXPECT_EQ(last_part("google/gemma-2-9b-it"), "gemma-2-9b-it");
    EXPECT_EQ(last_part("gemma"), "gemma");
    // Empty, "." and ".." are refused, but a name merely starting with dots is allowed.
    // "google/.." leaves "..", which is refused.
    for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(is_folder_name(bad)) << bad;
    EXPECT_TRUE(is_folder_name("..a"));
    EXPECT_FALSE(is_folder_name(last_part("google/..")));
}

}  // namespace
}  // namespace rigd::downloads
