/*
 * Tests three inference helpers against files built in a fresh temporary directory, so no case
 * depends on the real machine or on real model files. point_to_gguf_model turns a model path into
 * a GGUF file path or nothing. get_user_cpu_thread counts physical cores from a fake sysfs or
 * procfs tree that MachinePaths points at. read_block_count reads a layer count from GGUF
 * metadata, which the test writes with the gguf library's own writer and then reads back through
 * the path.
 */
#include "inference/inference_base.hpp"

#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/llama_engine.hpp"
#include "test_support.hpp"

namespace rigd::inference {
namespace {

namespace fs = std::filesystem;

// The layout has four directories. "folder" holds one .GGUF file beside a text file, "plain" holds
// no model, and "empty" holds nothing at all. The expectations below show that the extension check
// ignores letter case.
TEST(PointToGgufModel, FindsTheFileForAModelPath) {
    test_support::TempDir dir;
    dir.write("folder/readme.txt", "");
    dir.write("folder/weights.GGUF", "");
    dir.write("plain/config.json", "");
    fs::create_directories(dir.path() / "empty");
    const std::string root = dir.path().string();

    // A name ending in .gguf is the answer without looking at the disk.
    EXPECT_EQ(point_to_gguf_model(root + "/missing.Gguf"), fs::path(root + "/missing.Gguf"));
    EXPECT_EQ(point_to_gguf_model("~/models/x.gguf"), fs::path("~/models/x.gguf"));  // no tilde expansion
    // Given a directory, the helper returns the .gguf file inside it, even with an upper-case
    // extension, and passes over readme.txt.
    EXPECT_EQ(point_to_gguf_model(root + "/folder"), dir.path() / "folder" / "weights.GGUF");
    EXPECT_EQ(point_to_gguf_model(root + "/plain"), std::nullopt);
    EXPECT_EQ(point_to_gguf_model(root + "/empty"), std::nullopt);
    // A file with another extension, a path that does not exist and an empty string all give
    // nullopt rather than an error.
    EXPECT_EQ(point_to_gguf_model(root + "/folder/readme.txt"), std::nullopt);
    EXPECT_EQ(point_to_gguf_model(root + "/nothing"), std::nullopt);
    EXPECT_EQ(point_to_gguf_model(""), std::nullopt);

    // Two candidates: the first the directory listing yields, whatever its name.
    dir.write("two/b.gguf", "");
    // a.gguf is written after b.gguf, so neither name order nor creation order can pass for the
    // rule.
    dir.write("two/a.gguf", "");
    // The expected path is taken from directory_iterator itself, whose order is unspecified, so
    // the test fixes only "first listed".
    const fs::path first = fs::directory_iterator(dir.path() / "two")->path();
    EXPECT_EQ(point_to_gguf_model(root + "/two"), first);
}

// Each case lays out a fake machine under its own temp dir. Only sys_root and proc_root are
// redirected there before the count is read.
TEST(UserCpuThreads, CountsPhysicalCoresNotLogicalProcessors) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempDir&)> machine;
        std::optional<long long> expected;
    };
    // Writes one CPU's sibling list under its topology directory. The file name defaults to
    // core_cpus_list and can be overridden for the older layout.
    const auto topology = [](const test_support::TempDir& dir, int cpu, const std::string& siblings,
                             const char* file = "core_cpus_list") {
        dir.write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + file, siblings + "\n");
    };
    const std::vector<Case> cases = {
        {"two cores with two threads each",
         [&](const auto& dir) {
             // CPUs 0 and 2 share a core, as do 1 and 3. Four logical processors give two distinct
             // sibling lists, hence the expected 2.
             topology(dir, 0, "0,2");
             topology(dir, 1, "1,3");
             topology(dir, 2, "0,2");
             topology(dir, 3, "1,3");
             // policy0 lies under the cpu directory but has no cpuN name, so it must not be
             // counted as a processor.
             dir.write("sys/devices/system/cpu/cpufreq/policy0", "");  // not a processor
         },
         2},
        {"older kernels name the list thread_siblings_list",
         [&](const auto& dir) {
             // Both CPUs report the range 0-1, which is one shared core, so the answer is 1.
             topology(dir, 0, "0-1", "thread_siblings_list");
             topology(dir, 1, "0-1", "thread_siblings_list");
         },
         1},
        {"no topology: the cores of cpuinfo, per package",
         [](const auto& dir) {
             // Processors 0 and 1 share physical id 0 and core id 0, while processor 2 has core id
             // 0 under physical id 1. Counting distinct (physical id, core id) pairs gives 2,
             // whereas core ids alone would give 1.
             dir.write("proc/cpuinfo",
                       "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                       "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                       "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n");
         },
         2},
        {"nothing tells", [](const auto& dir) { dir.write("proc/cpuinfo", "processor\t: 0\n"); }, std::nullopt},
    };
    // The last case has processor lines but no topology files and no core ids, and it must yield
    // nullopt rather than a processor count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        c.machine(dir);
        MachinePaths machine;
        machine.sys_root = dir.path() / "sys";
        machine.proc_root = dir.path() / "proc";
        EXPECT_EQ(get_user_cpu_thread(machine), c.expected);
    }
}

// GGUF metadata written with the library's own writer.
using GgufFile = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

// Every case rewrites the same model.gguf path, so each read sees only that case's metadata.
TEST(BlockCount, TheFirstKeyNamingItGivesAWholeNumberOrNothing) {
    test_support::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(gguf_context*)> metadata;
        std::optional<long long> expected;
    };
    const std::vector<Case> cases = {
        {"an unsigned count under the architecture's name",
         [](auto* file) {
             gguf_set_val_str(file, "general.architecture", "llama");
             gguf_set_val_u32(file, "llama.block_count", 32);
         },
         32},
        {"the first such key in stored order wins",
         [](auto* file) {
             // No architecture key is set here, and the earlier-stored qwen2 key gives 28 over the
             // later llama key.
             gguf_set_val_u64(file, "qwen2.block_count", 28);
             gguf_set_val_u32(file, "llama.block_count", 32);
         },
         28},
        {"a count written as text", [](auto* file) { gguf_set_val_str(file, "x.block_count", "40"); }, 40},
        {"text that is no number", [](auto* file) { gguf_set_val_str(file, "x.block_count", "forty"); },
         std::nullopt},
        {"a fraction", [](auto* file) { gguf_set_val_f32(file, "x.block_count", 2.5f); }, std::nullopt},
        {"no count at all", [](auto* file) { gguf_set_val_str(file, "general.name", "m"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new empty context per case keeps keys from earlier cases out of the next file.
        const GgufFile file(gguf_init_empty(), &gguf_free);
        c.metadata(file.get());
        const fs::path path = dir.path() / "model.gguf";
        // ASSERT ends the test if writing fails, since a read would then see a stale file from the
        // case before.
        ASSERT_TRUE(gguf_write_to_file(file.get(), path.c_str(), false));
        EXPECT_EQ(read_block_count(path.string()), c.expected);
    }

    // Files that are not GGUF, or are cut short, answer nothing and leave the process running.
    const GgufFile whole(gguf_init_empty(), &gguf_free);
    gguf_set_val_u32(whole.get(), "llama.block_count", 32);
    const fs::path complete = dir.path() / "complete.gguf";
    ASSERT_TRUE(gguf_write_to_file(whole.get(), complete.c_str(), false));
    // The complete file's bytes are read back so that a truncated copy can be built from them.
    std::ifstream in(complete, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Half the bytes still start like GGUF but end partway through. dir.write returns the written
    // path, which is passed straight to the reader.
    EXPECT_EQ(read_block_count(dir.write("cut.gguf", bytes.substr(0, bytes.size() / 2)).string()), std::nullopt);
    EXPECT_EQ(read_block_count(dir.write("text.gguf", "not a model").string()), std::nullopt);
    // A path that was never written also gives nullopt rather than an exception.
    EXPECT_EQ(read_block_count((dir.path() / "absent.gguf").string()), std::nullopt);
}

}  // namespace
}  // namespace rigd::inference
