#include "common/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/text_file.hpp"
#include "test_support.hpp"

namespace rigd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

// Empty when the file cannot be read (a /proc entry of a process that just exited).
std::string read_file(const fs::path& file) { return read_text_file(file).value_or(""); }

// A process counts as gone once it is reaped or only a zombie is left (orphans may wait long for a reaper).
bool is_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string comm_of(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Runs `task` on the loop its child process belongs to; the time limit only guards against a hang.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(60s);
    if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("no result within a minute");
    return result.get();
}

ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

std::unique_ptr<ChildProcess> start_child(asio::io_context& io, const ProcessOptions& options) {
    auto [child, ec] = ChildProcess::start(io.get_executor(), options);
    if (ec || !child) throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + ec.message());
    return std::move(child);
}

// A shell that starts a shell that starts a sleeper. The top shell then reads its standard input, so it
// neither exits nor notices when the ones below it die.
struct ThreeGenerations {
    asio::io_context io;
    std::unique_ptr<ChildProcess> parent;  // destroyed first: kills whatever a failed test left
    pid_t child = -1;
    pid_t grandchild = -1;

    ThreeGenerations() {
        auto options = shell("sh -c 'sleep 60 & wait' & read line");
        options.stdin_pipe = true;
        parent = start_child(io, options);
        const bool settled = wait_until([&] {
            const auto found = process_descendants(parent->pid());
            if (found.size() != 2 || comm_of(found[1]) != "sleep") return false;
            child = found[0];
            grandchild = found[1];
            return true;
        });
        if (!settled) throw std::runtime_error("the process tree did not take shape");
    }
};

TEST(ProcessTree, DescendantsOfARealTreeParentsFirst) {
    ThreeGenerations tree;
    EXPECT_EQ(process_descendants(tree.parent->pid()), (std::vector<pid_t>{tree.child, tree.grandchild}));
    EXPECT_EQ(process_descendants(tree.child), std::vector<pid_t>{tree.grandchild});
    EXPECT_EQ(process_descendants(tree.grandchild), std::vector<pid_t>{});
}

TEST(ProcessTree, KillsParentChildAndGrandchild) {
    ThreeGenerations tree;
    EXPECT_FALSE(kill_proc_tree(tree.parent->pid()));
    EXPECT_EQ(run_on(tree.io, tree.parent->wait()), -9);
    EXPECT_TRUE(wait_until([&] { return is_gone(tree.child); }));
    EXPECT_TRUE(wait_until([&] { return is_gone(tree.grandchild); }));
}

TEST(ProcessTree, WithoutTheParentOnlyDescendantsDie) {
    ThreeGenerations tree;
    EXPECT_FALSE(kill_proc_tree(tree.parent->pid(), false));
    EXPECT_TRUE(wait_until([&] { return is_gone(tree.child); }));
    EXPECT_TRUE(wait_until([&] { return is_gone(tree.grandchild); }));
    EXPECT_FALSE(tree.parent->has_exited());
    EXPECT_FALSE(is_gone(tree.parent->pid()));
}

// A parent that waits for its children sees them die first; it must still end by the kill, not on its own
// (nor get the chance to start a replacement the snapshot misses). The window is short, so many trees are
// tried, in batches to keep the run quick.
TEST(ProcessTree, WaitingParentIsKilledRatherThanExiting) {
    constexpr int kBatches = 6;
    constexpr int kTreesPerBatch = 50;
    int exited_on_their_own = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        asio::io_context io;
        std::vector<std::unique_ptr<ChildProcess>> parents;
        for (int i = 0; i < kTreesPerBatch; ++i) parents.push_back(start_child(io, shell("sleep 60 & wait")));
        for (const auto& parent : parents) {
            ASSERT_TRUE(wait_until([&] {
                const auto found = process_descendants(parent->pid());
                return found.size() == 1 && comm_of(found[0]) == "sleep";
            }));
        }
        for (const auto& parent : parents) {
            ASSERT_FALSE(kill_proc_tree(parent->pid()));
            if (run_on(io, parent->wait()) != -9) ++exited_on_their_own;
        }
    }
    EXPECT_EQ(exited_on_their_own, 0) << "of " << kBatches * kTreesPerBatch
                                      << " parents exited normally after their child was killed";
}

TEST(ProcessTree, MissingProcessIsNoSuchProcess) {
    // pid_max itself is never handed out; a pid just reaped is free again.
    const pid_t never_used = static_cast<pid_t>(std::stol(read_file("/proc/sys/kernel/pid_max")));
    pid_t reaped = -1;
    {
        asio::io_context io;
        auto child = start_child(io, shell("exit 0"));
        reaped = child->pid();
        run_on(io, child->wait());
    }
    for (const pid_t pid : {never_used, reaped}) {
        for (const bool including_parent : {true, false}) {
            SCOPED_TRACE(std::to_string(pid) + (including_parent ? " with parent" : " without parent"));
            EXPECT_EQ(kill_proc_tree(pid, including_parent).value(), ESRCH);
        }
    }
}

// A process table on disk: each <pid>/stat holds "<pid> (<name>) S <parent> ...".
TEST(ProcessTree, DescendantsFromAProcessTable) {
    TempDir proc;
    const auto add = [&](const std::string& entry, const std::string& name, int parent) {
        proc.write(fs::path(entry) / "stat", entry + " (" + name + ") S " + std::to_string(parent) + " 1 1 0 -1\n");
    };
    add("101", "worker", 100);
    add("102", "odd) name (x", 100);  // the name may hold blanks and parentheses
    add("103", "a b", 101);
    add("104", "c", 103);
    add("105", ") 100 (", 102);
    add("200", "other", 1);
    add("201", "other child", 200);
    add("self", "not a pid", 100);
    add("12x", "not a pid", 100);
    proc.write("106/stat", "garbage");
    fs::create_directories(proc.path() / "107");  // vanished between listing and reading

    const std::vector<pid_t> found = process_descendants(100, proc.path());
    EXPECT_EQ(std::set<pid_t>(found.begin(), found.end()), (std::set<pid_t>{101, 102, 103, 104, 105}));
    EXPECT_EQ(found.size(), 5u) << "each once";
    const std::map<pid_t, pid_t> parents = {{101, 100}, {102, 100}, {103, 101}, {104, 103}, {105, 102}};
    for (const auto& [pid, parent] : parents) {
        const auto position = std::find(found.begin(), found.end(), pid);
        const auto parent_position = std::find(found.begin(), found.end(), parent);
        if (parent_position != found.end()) {
            EXPECT_LT(parent_position, position) << pid << " before its parent";
        }
    }
    EXPECT_EQ(process_descendants(104, proc.path()), std::vector<pid_t>{});
    EXPECT_EQ(process_descendants(999, proc.path()), std::vector<pid_t>{});
    EXPECT_EQ(process_descendants(100, proc.path() / "missing"), std::vector<pid_t>{});
}

// --- Freeing a port ---------------------------------------------------------------------------------------

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    return path != nullptr && find_program(program, path).has_value();
}

std::string port_kill_output(int port) {
    testing::internal::CaptureStdout();
    try {
        kill_process_on_port(port);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// A port nobody holds: bound once by the kernel's choice, then released.
int free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(KillProcessOnPort, KillsTheProgramHoldingTheSocket) {
    if (!on_path("lsof") || !on_path("python3")) GTEST_SKIP() << "needs lsof and python3";
    const std::string program =
        "import socket, sys, time\n"
        "kind = socket.SOCK_STREAM if sys.argv[1] == 'tcp' else socket.SOCK_DGRAM\n"
        "s = socket.socket(socket.AF_INET, kind)\n"
        "s.bind(('127.0.0.1', 0))\n"
        "if kind == socket.SOCK_STREAM: s.listen()\n"
        "print(s.getsockname()[1], flush=True)\n"
        "time.sleep(60)\n";
    for (const std::string kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        asio::io_context io;
        ProcessOptions options;
        options.argv = {"python3", "-c", program, kind};
        auto holder = start_child(io, options);
        const std::optional<std::string> line = run_on(io, holder->read_stdout_line());
        ASSERT_TRUE(line.has_value()) << "the holder did not report its port";
        const int port = std::stoi(*line);

        std::string output;
        EXPECT_NO_THROW(output = port_kill_output(port));
        EXPECT_EQ(output.find("No process"), std::string::npos) << output;
        EXPECT_EQ(output.find("Error"), std::string::npos) << output;
        EXPECT_EQ(run_on(io, holder->wait()), -9);
    }
}

TEST(KillProcessOnPort, NothingListeningIsReported) {
    if (!on_path("lsof")) GTEST_SKIP() << "needs lsof";
    const int port = free_port();
    // lsof exits 1 without output when nothing matches.
    EXPECT_EQ(port_kill_output(port), "No process found on port " + std::to_string(port) + ".\n");
}

TEST(KillProcessOnPort, MissingLsofIsReportedNotThrown) {
    TempDir empty;
    std::string output;
    {
        ScopedEnv path("PATH", empty.path().string());
        EXPECT_NO_THROW(output = port_kill_output(29500));
    }
    EXPECT_EQ(output.rfind("Error killing process: ", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

// Stand-ins for lsof cover the answers a real one gives only on odd systems, and show what it is asked.
TEST(KillProcessOnPort, LsofAnswersWithoutPids) {
    struct Case {
        std::string name;
        std::string script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"success without output", "exit 0", "No process is using port 29500.\n"},
        {"success with no pid in it", "echo 'lsof: WARNING: something'; echo; exit 0",
         "No process is using port 29500.\n"},
        {"failure", "echo 'lsof: status error' >&2; exit 1", "No process found on port 29500.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir bin;
        const fs::path arguments = bin.path() / "arguments";
        const fs::path lsof =
            bin.write("lsof", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.string() + "'\n" + test.script + "\n");
        fs::permissions(lsof, fs::perms::owner_all);
        std::string output;
        {
            ScopedEnv path("PATH", bin.path().string());
            output = port_kill_output(29500);
        }
        EXPECT_EQ(output, test.expected);
        EXPECT_EQ(read_file(arguments), "-i\n:29500\n-t\n");
    }
}

}  // namespace
}  // namespace rigd
