/*
 * Checks the process-wide library lookup list that activating a conda environment adds to, the
 * choice of validation environment key by GPU maker, and the bash prologue that activates an
 * environment. Each activate_conda_env call puts two entries in front of the list: the
 * environment's python lib folder and its site-packages folder. entries() returns the list, and
 * search_path() returns the same entries joined with colons. The prologue is first compared as
 * text, then run by bash against a conda script that the test writes into a temporary root.
 */
#include "common/conda.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/settings.hpp"
#include "test_support.hpp"

namespace rigd {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Builds Settings whose home folder is the given path; the other arguments are fixed values that
// these tests never inspect.
Settings settings_with_home(const fs::path& home) { return Settings(false, "/srv/rigd", home, MachinePaths{}, "test"); }

// Joins with ':' between entries and none at either end, e.g. {"a","b"} gives "a:b" and an empty
// list gives "", the form search_path is expected to return.
std::string join(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i == 0 ? "" : ":") + entries[i];
    return text;
}

// The list is shared by the whole process and never shrinks, so each test compares with what was there before.
TEST(CondaLookupList, LatestActivationComesFirst) {
    const std::vector<std::string> before = LibraryLookupList::entries();
    const Settings settings = settings_with_home("/home/tester");
    activate_conda_env(settings, "alpha");
    activate_conda_env(settings, "beta");

    // No environment folder exists under /home/tester, and the entries name python3.10; the next
    // test shows that a version folder found on disk is used instead.
    std::vector<std::string> expected = {
        "/home/tester/.conda/envs/beta/lib/python3.10",
        "/home/tester/.conda/envs/beta/lib/python3.10/site-packages",
        "/home/tester/.conda/envs/alpha/lib/python3.10",
        "/home/tester/.conda/envs/alpha/lib/python3.10/site-packages",
    };
    // Entries already present, including any left by other tests, follow the new ones in their old
    // order.
    expected.insert(expected.end(), before.begin(), before.end());
    EXPECT_EQ(LibraryLookupList::entries(), expected);
    EXPECT_EQ(LibraryLookupList::search_path(), join(expected));

    // Activating again puts the environment in front once more; the older entries stay.
    activate_conda_env(settings, "alpha");
    // Activation only prepends and never removes duplicates, so alpha's pair now appears twice.
    expected.insert(expected.begin(), {"/home/tester/.conda/envs/alpha/lib/python3.10",
                                       "/home/tester/.conda/envs/alpha/lib/python3.10/site-packages"});
    EXPECT_EQ(LibraryLookupList::entries(), expected);
    EXPECT_EQ(LibraryLookupList::search_path(), join(expected));
}

TEST(CondaLookupList, TheEnvironmentsOwnPythonVersionIsUsed) {
    const TempDir home;
    // The python3.11 folder must exist on disk for the environment's own version to be picked up.
    fs::create_directories(home.path() / ".conda/envs/py311/lib/python3.11/site-packages");
    activate_conda_env(settings_with_home(home.path()), "py311");
    const fs::path lib = home.path() / ".conda/envs/py311/lib/python3.11";
    const std::vector<std::string> entries = LibraryLookupList::entries();
    // Guards the two index reads below so a short list fails cleanly instead of reading out of
    // range.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], lib.string());
    EXPECT_EQ(entries[1], (lib / "site-packages").string());
}

TEST(CondaLookupList, ValidationEnvironmentFollowsTheGpuMaker) {
    EXPECT_EQ(validation_conda_env_key("NVIDIA"), "default_LMM_validation_conda_env");
    // Only the exact text "NVIDIA" selects the plain key; "AMD", "Unknown" and even the empty
    // string all select the _amd key.
    for (const char* maker : {"AMD", "Unknown", ""}) {
        EXPECT_EQ(validation_conda_env_key(maker), "default_LMM_validation_conda_env_amd") << maker;
    }
}

TEST(CondaLookupList, ConcurrentActivationsKeepEachPairTogether) {
    const std::size_t before = LibraryLookupList::entries().size();
    constexpr int kThreads = 4;
    constexpr int kActivations = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const Settings settings = settings_with_home("/home/t" + std::to_string(t));
            for (int i = 0; i < kActivations; ++i) activate_conda_env(settings, "env" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();

    const std::vector<std::string> entries = LibraryLookupList::entries();
    // 4 threads × 200 activations × 2 entries gives 1600 new entries; the count only holds if no
    // activation is lost.
    ASSERT_EQ(entries.size(), before + 2 * kThreads * kActivations);
    // The new entries sit at the front, so walking them in pairs finds interleaving: a lib folder
    // followed by another environment's entry instead of its own site-packages would fail here.
    for (std::size_t i = 0; i < 2 * kThreads * kActivations; i += 2) {
        EXPECT_EQ(entries[i + 1], entries[i] + "/site-packages") << "at " << i;
    }
}

TEST(CondaPrologue, TwoLinesThatActivateTheEnvironment) {
    MachinePaths standard;
    MachinePaths custom;
    custom.conda_root = "/srv/conda";
    // A default MachinePaths yields /opt/miniconda3 as the conda root, and a custom root replaces
    // only that part of the hook line.
    EXPECT_EQ(conda_shell_prologue(standard, "llm"),
              "eval \"$(/opt/miniconda3/bin/conda shell.bash hook)\"\nconda activate llm\n");
    EXPECT_EQ(conda_shell_prologue(custom, "vision-env"),
              "eval \"$(/srv/conda/bin/conda shell.bash hook)\"\nconda activate vision-env\n");
}

// The prologue run by bash against a stand-in conda whose hook defines the `conda` function.
TEST(CondaPrologue, RunsInBash) {
    TempDir root;
    // The script exits with status 3 unless it is called as "shell.bash hook"; otherwise it prints
    // a shell function named conda, so the eval in the prologue defines that function.
    const fs::path conda = root.write("bin/conda",
                                      "#!/bin/sh\n"
                                      "[ \"$1 $2\" = 'shell.bash hook' ] || exit 3\n"
                                      "echo 'conda() { echo \"activated $2\"; }'\n");
    // owner_all gives the owner execute permission, which the eval needs to run the script.
    fs::permissions(conda, fs::perms::owner_all);
    MachinePaths machine;
    machine.conda_root = root.path();

    ProcessOptions options;
    options.argv = {"bash", "-c", conda_shell_prologue(machine, "myenv") + "echo after\n"};
    const auto [run, ec] = run_and_capture(options);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(run.status, 0) << run.err;
    // "activated myenv" shows that the eval defined the function and that conda activate called
    // it; "after" shows that the prologue's final newline lets an appended command run on its own.
    EXPECT_EQ(run.out, "activated myenv\nafter\n");
}

}  // namespace
}  // namespace rigd
