#pragma once
// Shared by the host telemetry tests: a small machine laid out in a temporary folder (its /proc, /sys, kernel
// version and scratch mount point), the tool stand-ins of tests/fakes put first on PATH, and waiting for a
// condition that another thread brings about.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/machine_paths.hpp"
#include "telemetry/host_records.hpp"
#include "test_support.hpp"

namespace rigd::telemetry::host_test {

inline std::string fakes_dir() { return std::string(RIGD_SOURCE_DIR) + "/tests/fakes"; }

inline std::string path_with_fakes() {
    const char* path = std::getenv("PATH");
    return fakes_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The stand-ins first on PATH, and their calls logged to a file of the test's own, for the life of the object.
class FakeTools {
public:
    FakeTools() : path_("PATH", path_with_fakes()), log_("RIGD_FAKE_LOG", (dir_.path() / "calls.jsonl").string()) {}

    // The logged argument vectors, program name (the stand-in's path) first.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(dir_.path() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> argv;
            const boost::json::value logged = test_support::parse_json(line);
            for (const auto& arg : logged.as_array()) {
                argv.emplace_back(arg.as_string());
            }
            result.push_back(std::move(argv));
        }
        return result;
    }

    std::size_t calls_of(const std::string& tool) const {
        std::size_t count = 0;
        for (const auto& argv : calls()) {
            if (!argv.empty() && std::filesystem::path(argv[0]).filename() == tool) ++count;
        }
        return count;
    }

private:
    test_support::TempDir dir_;
    test_support::ScopedEnv path_;
    test_support::ScopedEnv log_;
};

// A machine of files: proc/, sys/, proc/version and the scratch mount folder under one temporary folder.
class FixtureMachine {
public:
    FixtureMachine() {
        paths.proc_root = dir.path() / "proc";
        paths.sys_root = dir.path() / "sys";
        paths.proc_version = dir.path() / "proc" / "version";
        paths.scratch_mount = dir.path() / "scratch";
        std::filesystem::create_directories(paths.proc_root);
        std::filesystem::create_directories(paths.sys_root);
        std::filesystem::create_directories(paths.scratch_mount);
        proc("version", "Linux version 6.8.0-45-generic (buildd@lcy02-amd64-115) (gcc 13.2.0) #45-Ubuntu SMP\n");
        proc("sys/kernel/osrelease", "6.8.0-45-generic\n");
    }

    void proc(const std::string& relative, const std::string& content) const { dir.write("proc/" + relative, content); }
    void sys(const std::string& relative, const std::string& content) const { dir.write("sys/" + relative, content); }

    // A hardware-monitoring chip with one temperature input, in millidegrees Celsius.
    void hwmon_chip(int index, const std::string& name, int millidegrees) const {
        const std::string chip = "class/hwmon/hwmon" + std::to_string(index) + "/";
        sys(chip + "name", name + "\n");
        sys(chip + "temp1_input", std::to_string(millidegrees) + "\n");
    }

    void make_wsl() const {
        proc("version", "Linux version 5.15.153.1-microsoft-standard-WSL2 (root@941d701f84f1) (gcc 11.2.0) #1 SMP\n");
        proc("sys/kernel/osrelease", "5.15.153.1-microsoft-standard-WSL2\n");
    }

    test_support::TempDir dir;
    MachinePaths paths;
};

// Sets RamDTO::show_cache for the life of the object and puts the previous value back.
class ScopedShowCache {
public:
    explicit ScopedShowCache(bool value) : previous_(RamDTO::show_cache.exchange(value)) {}
    ~ScopedShowCache() { RamDTO::show_cache.store(previous_); }

private:
    bool previous_;
};

// Waits until `done()` holds or a generous deadline passes (then answers false); for effects of other threads.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace rigd::telemetry::host_test
