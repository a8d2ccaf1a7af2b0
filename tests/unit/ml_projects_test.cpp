// Machine-learning projects: project keys, example keys, archive entry paths and the disk-space rule.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "ml_projects/fetch_file.hpp"
#include "ml_projects/file_lists.hpp"
#include "ml_projects/project_key.hpp"

namespace rigd::ml_projects {
namespace {

// Accents are transliterated and non-Latin text becomes hyphen-joined words. Runs of spaces and
// hyphens collapse to one hyphen, while underscores are kept. Other punctuation is dropped, so
// "!!!" gives an empty slug.
TEST(MlProjectsSlug, TransliteratesKeepsWordCharactersAndJoinsRuns) {
    const std::pair<const char*, const char*> cases[] = {
        {"Démo Project", "demo-project"},
        {"  Crème -- brûlée__v2  ", "creme-brulee__v2"},
        {"!!!", ""},
        {"北京 data", "bei-jing-data"},
        {"a+b=c", "abc"},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(slugify(text), slug) << text;
}

// The key is the slug cut to 12 characters ("a-very-long-"), then the local time as
// YYYYMMDD_HHMMSS, then six hex digits of a hash.
TEST(MlProjectsKey, SlugTimestampAndHashOfNameAndTimestamp) {
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 30;
    local.tm_sec = 15;
    // With -1, mktime decides daylight saving itself, so the key shows the same wall-clock time
    // that was set.
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    // Python: hashlib.sha1(b"A very long project name_20250314_093015").hexdigest()[:6]
    EXPECT_EQ(project_key("A very long project name", when), "a-very-long-_20250314_093015_b9860b");
    // An empty slug still yields a key, which then starts with the underscore.
    EXPECT_TRUE(std::regex_match(project_key("!!!", when), std::regex("_20250314_093015_[0-9a-f]{6}")));
}

// The example key is the lowercased package and algorithm with spaces and punctuation removed,
// joined by a slash. normalize_name lowercases accented letters too and keeps the underscore.
TEST(MlProjectsExampleKey, NormalisesPackageAndAlgorithm) {
    EXPECT_EQ(example_key("Pytorch Image Models (timm)", "ResNet"), "pytorchimagemodelstimm/resnet");
    EXPECT_EQ(example_key("Detectron2", "Faster R-CNN"), "detectron2/fasterrcnn");
    EXPECT_EQ(normalize_name("Modèle_Ü 1"), "modèle_ü1");
}

// Only the given top folder is stripped, and the folder itself maps to an empty path. "." segments
// are dropped. Absolute paths and any ".." that climbs out of the target give nullopt.
TEST(MlProjectsArchive, EntryPathsFlattenTheTopFolderAndNeverLeaveTheTarget) {
    struct Case {
        const char* name;
        std::optional<std::string> path;  // nothing: refused
    } cases[] = {
        {"demo/", ""},
        {"demo/install.sh", "install.sh"},
        {"demo/sub/a.ipynb", "sub/a.ipynb"},
        {"other/readme.txt", "other/readme.txt"},
        {"demo", ""},
        {"demo/../../escape.txt", std::nullopt},
        {"../escape.txt", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"demo/./x", "x"},
    };
    for (const Case& c : cases) {
        const auto path = flattened_entry_path(c.name, "demo");
        ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
        if (path) {
            EXPECT_EQ(path->string(), *c.path) << c.name;
        }
    }
}

// The rule needs 1.1 times the required size: 1000 MiB needs 1100 MiB. One byte less is refused
// with status 507. Available MB is floored, so 1099.999… shows as 1099, and what() puts the status
// before the detail.
TEST(MlProjectsDiskSpace, NeedsOneAndATenthOfTheSize) {
    constexpr std::uint64_t kMiB = 1048576;
    EXPECT_FALSE(disk_space_refusal(1100 * kMiB, 1000 * kMiB));
    const auto refusal = disk_space_refusal(1100 * kMiB - 1, 1000 * kMiB);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 507);
    EXPECT_EQ(refusal->detail, "Insufficient disk space. Available: 1099 MB, Required: 1000 MB");
    EXPECT_STREQ(refusal->what(), "507: Insufficient disk space. Available: 1099 MB, Required: 1000 MB");
}

}  // namespace
}  // namespace rigd::ml_projects
