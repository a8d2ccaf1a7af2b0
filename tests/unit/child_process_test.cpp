/*
 * Tests ChildProcess, the coroutine handle on a started program, along with the blocking
 * run_and_capture and find_program. Each asynchronous test runs its body on a private io_context
 * through run_on_loop, starts a child with start_child, drains stdout or stderr with read_lines
 * and then awaits wait for the status. Helpers read /proc to see what a child holds: its
 * descriptors, signal masks, command name and descendants, and whether it is gone. Cases cover
 * line splitting and UTF-8 repair, what the child inherits, exit statuses, stdin, the loop staying
 * live during reads, what destruction and detach do to the process tree, and the blocking run's
 * capture and timeout.
 */
#include "common/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/process_tree.hpp"
#include "test_support.hpp"

namespace rigd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

// The UTF-8 bytes of the replacement character that the line reader puts in place of invalid
// input; expected lines are built from it.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Runs the script through /bin/sh -c so cases can use pipes, sleeps and redirections; every other
// option keeps its default.
ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// Runs argv with no shell in between; an empty argv is passed on as is, which is how the
// start-failure case gets EINVAL.
ProcessOptions command(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    return options;
}

// Turns a failed start into an exception, so inside run_on_loop it ends the body and is rethrown
// there to fail the test; a null child without an error code counts as a failure too.
std::unique_ptr<ChildProcess> start_child(asio::any_io_executor executor, const ProcessOptions& options) {
    auto [child, ec] = ChildProcess::start(executor, options);
    if (ec || !child) throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + ec.message());
    return std::move(child);
}

// Runs `body` on a loop of its own; the time limit only guards against a hang.
void run_on_loop(const std::function<asio::awaitable<void>()>& body) {
    asio::io_context io;
    bool finished = false;
    std::exception_ptr failure;
    // The completion handler gets a null exception_ptr on a clean end and the thrown exception
    // otherwise.
    asio::co_spawn(io, body, [&](std::exception_ptr error) {
        finished = true;
        failure = error;
    });
    // run_for returns when all work is done or after 60 s; finished tells the two apart, and a
    // thrown failure is reported before the hang check.
    io.run_for(60s);
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("the loop did not finish within a minute");
}

enum class Stream { out, err };

// Reads until the reader gives an empty optional, the end of the stream; each element keeps its
// own trailing line feed, as the expected lines show.
asio::awaitable<std::vector<std::string>> read_lines(ChildProcess& child, Stream stream) {
    std::vector<std::string> lines;
    for (;;) {
        // Separate statements: GCC 12 miscompiles co_await inside a conditional expression.
        std::optional<std::string> line;
        if (stream == Stream::out) {
            line = co_await child.read_stdout_line();
        } else {
            line = co_await child.read_stderr_line();
        }
        if (!line) break;
        lines.push_back(std::move(*line));
    }
    co_return lines;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Binary read of the whole file; a file that cannot be opened gives an empty string, which
    // is_gone takes as gone.
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A process counts as gone once it is reaped or only a zombie is left (orphans may wait long for a reaper).
bool is_gone(pid_t pid) {
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself hold spaces or ')'. For "123 (sleep) S ..." stat[close + 2] is 'S'.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    // An empty or cut-off stat, as when /proc/<pid> vanished after reaping, counts as gone.
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// Polls every 10 ms; the condition is tried before each deadline check, so it gets one last try
// after the limit.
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
    // /proc/<pid>/comm ends with a line feed that is no part of the program name.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Waits until `pid` has exactly `count` descendants and all of them run `program`, then answers them.
std::vector<pid_t> settled_descendants(pid_t pid, std::size_t count, const std::string& program) {
    std::vector<pid_t> found;
    // Retried because the shell forks its children after the start, and a forked child shows the
    // shell's name until it execs its program.
    const bool settled = wait_until([&] {
        found = process_descendants(pid);
        if (found.size() != count) return false;
        for (pid_t descendant : found) {
            if (comm_of(descendant) != program) return false;
        }
        return true;
    });
    if (!settled) throw std::runtime_error("the process tree did not take shape");
    return found;
}

// The entries of /proc/<pid>/fd are the descriptor numbers, so the set can be compared before and
// after a start, or against exactly {"0", "1", "2"}.
std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The hexadecimal signal mask on the line `field` ("SigIgn", "SigBlk") of /proc/<pid>/status.
unsigned long long signal_mask(const std::string& status_text, const std::string& field) {
    std::istringstream lines(status_text);
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a prefix test; the value after the colon is hexadecimal and
        // stoull skips the leading whitespace. For "SigIgn:\t0000000000001000" the result is
        // 0x1000, the bit of signal 13.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    throw std::runtime_error("no " + field + " line");
}

// Signal n is bit n - 1 of a /proc mask: signal_bit(1) is 1 and signal_bit(13) is 0x1000.
constexpr unsigned long long signal_bit(int signal) { return 1ULL << (signal - 1); }

// Kills `pid` once `limit` passes unless cancelled first, so a read that blocks the thread fails the test
// instead of hanging it.
class Watchdog {
public:
    // The thread waits on the condition until cancellation or the limit, whichever comes first.
    Watchdog(pid_t pid, std::chrono::seconds limit)
        : thread_([this, pid, limit] {
              std::unique_lock lock(mutex_);
              // wait_for with a predicate returns false only if the limit passed with cancelled_
              // still unset, so the kill happens only on timeout; a spurious wakeup just checks
              // the flag again.
              if (!cancelled_condition_.wait_for(lock, limit, [this] { return cancelled_; })) ::kill(pid, SIGKILL);
          }) {}
    // The flag is set under the mutex before the notify, so the thread either sees it before
    // waiting or is woken by it; join then waits for it, whether or not it already killed the pid.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        cancelled_condition_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cancelled_condition_;
    bool cancelled_ = false;
    // Declared last so the thread, started in the constructor's initializer, only runs once the
    // mutex, condition and flag it uses exist.
    std::thread thread_;
};

// --- Reading lines -----------------------------------------------------------------------------------------

struct LinesCase {
    std::string name;
    std::string script;
    std::vector<std::string> expected;
};

TEST(ChildProcessLines, ReadsEachLineWholeAndInOrder) {
    std::vector<std::string> counted;
    // Three thousand lines as seq prints them, for the burst case.
    for (int i = 1; i <= 3000; ++i) counted.push_back(std::to_string(i) + "\n");
    // Longer than one read from the pipe, so the reader must join several pieces into one line.
    const std::string long_line = std::string(200000, 'x') + "\n";

    const std::vector<LinesCase> cases = {
        {"several lines at once", "printf 'one\\ntwo\\nthree\\n'", {"one\n", "two\n", "three\n"}},
        {"lines with pauses between", "echo first; sleep 0.2; echo second; sleep 0.2; echo third",
         {"first\n", "second\n", "third\n"}},
        {"a line written in parts", "printf 'pa'; sleep 0.2; printf 'rts\\n'", {"parts\n"}},
        {"final line without a line feed", "printf 'a\\nlast'", {"a\n", "last"}},
        {"final partial line after a pause", "echo a; sleep 0.2; printf 'tail'", {"a\n", "tail"}},
        {"empty lines kept", "printf '\\n\\nx\\n'", {"\n", "\n", "x\n"}},
        {"no output at all", "true", {}},
        {"invalid bytes replaced", "printf 'bad \\377 byte\\n\\200\\n'",
         {"bad " + kReplacement + " byte\n", kReplacement + "\n"}},
        {"surrogate and overlong forms replaced byte by byte", "printf '\\355\\240\\200|\\300\\257\\n'",
         {kReplacement + kReplacement + kReplacement + "|" + kReplacement + kReplacement + "\n"}},
        {"character split across writes stays whole", "printf '\\303'; sleep 0.2; printf '\\251\\n'", {"\xC3\xA9\n"}},
        {"line longer than one read", "head -c 200000 /dev/zero | tr '\\000' x; echo", {long_line}},
        {"many lines in a burst", "seq 1 3000", counted},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> lines;
        // Starts with a value so the check below proves a further read really returned nullopt.
        std::optional<std::string> after_end = "not read";
        // -100 is neither an exit code nor a negated signal, so a body that never reaches wait
        // leaves it plainly unset.
        int status = -100;
        run_on_loop([&]() -> asio::awaitable<void> {
            auto child = start_child(co_await asio::this_coro::executor, shell(test.script));
            lines = co_await read_lines(*child, Stream::out);
            // One more read after the end must report the end again, not block or throw.
            after_end = co_await child->read_stdout_line();
            status = co_await child->wait();
        });
        EXPECT_EQ(lines, test.expected);
        EXPECT_EQ(after_end, std::nullopt) << "the stream stays at its end";
        EXPECT_EQ(status, 0);
    }
}

// Python's errors="replace" turns the longest valid prefix of a broken sequence into one U+FFFD.
TEST(ChildProcessLines, TruncatedSequenceBecomesOneReplacementCharacter) {
    std::vector<std::string> lines;
    run_on_loop([&]() -> asio::awaitable<void> {
        // \342\202 are the first two bytes of a three-byte character, cut short by 'b'; together
        // they give one replacement character, not two.
        auto child = start_child(co_await asio::this_coro::executor, shell("printf 'a\\342\\202b\\n'"));
        lines = co_await read_lines(*child, Stream::out);
        co_await child->wait();
    });
    EXPECT_EQ(lines, std::vector<std::string>{"a" + kReplacement + "b\n"});
}

// A run without line feeds longer than one piece is handed on in pieces; valid text must survive the cuts.
TEST(ChildProcessLines, LongRunWithoutLineFeedKeepsCharactersWhole) {
    constexpr int kCharacters = 2 * 1024 * 1024;  // 6 MiB of three-byte characters
    std::string joined;
    bool any_replacement = false;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto child = start_child(co_await asio::this_coro::executor,
                                 shell("yes '\xE2\x82\xAC' | head -n " + std::to_string(kCharacters) + " | tr -d '\\n'"));
        for (const auto& piece : co_await read_lines(*child, Stream::out)) {
            // A replacement character in any piece would mean a cut split a character and each
            // half was taken as invalid.
            any_replacement = any_replacement || piece.find(kReplacement) != std::string::npos;
            joined += piece;
        }
        co_await child->wait();
    });
    EXPECT_FALSE(any_replacement) << "a character was cut between two pieces";
    EXPECT_EQ(joined.size(), 3u * kCharacters);
    std::string expected;
    expected.reserve(3u * kCharacters);
    for (int i = 0; i < kCharacters; ++i) expected += "\xE2\x82\xAC";
    // Compared through EXPECT_TRUE so a failure does not print two 6 MiB strings.
    EXPECT_TRUE(joined == expected);
}

struct OutputCase {
    ProcessOptions::Output mode;
    std::string name;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

TEST(ChildProcessLines, StandardErrorSeparateJoinedOrDiscarded) {
    // Joined mode sends stderr into the same pipe, so err1 lands between the stdout lines in order
    // and the stderr reader ends at once; discard leaves both readers empty.
    const std::vector<OutputCase> cases = {
        {ProcessOptions::Output::separate, "separate", {"out1\n", "out2\n"}, {"err1\n"}},
        {ProcessOptions::Output::joined, "joined", {"out1\n", "err1\n", "out2\n"}, {}},
        {ProcessOptions::Output::discard, "discard", {}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> out, err;
        int status = -100;
        run_on_loop([&]() -> asio::awaitable<void> {
            auto options = shell("echo out1; echo err1 >&2; echo out2");
            options.output = test.mode;
            auto child = start_child(co_await asio::this_coro::executor, options);
            out = co_await read_lines(*child, Stream::out);
            // Stdout is drained before stderr; the child writes little, so its stderr line waits
            // in the pipe meanwhile.
            err = co_await read_lines(*child, Stream::err);
            status = co_await child->wait();
        });
        EXPECT_EQ(out, test.out);
        EXPECT_EQ(err, test.err);
        EXPECT_EQ(status, 0);
    }
}

// --- What the child sees ---------------------------------------------------------------------------------

TEST(ChildProcessStart, ChildSeesWorkingFolderAndEnvironmentChanges) {
    TempDir folder;
    // These set the service's own environment, giving the child a parent value to keep, one to
    // lose, one to see replaced and one that is absent.
    ScopedEnv kept("RIGD_TEST_KEPT", "parent");
    ScopedEnv removed("RIGD_TEST_REMOVED", "parent");
    ScopedEnv replaced("RIGD_TEST_REPLACED", "old");
    ScopedEnv absent("RIGD_TEST_ADDED", std::nullopt);

    // grep -c counts RIGD_TEST_REPLACED entries, so a replaced variable must appear once, not as
    // both the old and the new value.
    auto options = shell(
        "pwd -P; echo \"kept=$RIGD_TEST_KEPT\"; echo \"removed=${RIGD_TEST_REMOVED-unset}\"; "
        "echo \"added=$RIGD_TEST_ADDED\"; echo \"replaced=$RIGD_TEST_REPLACED\"; env | grep -c '^RIGD_TEST_REPLACED='");
    options.working_dir = folder.path();
    options.env = {{"RIGD_TEST_ADDED", "a=b c"}, {"RIGD_TEST_REPLACED", "new"}};
    options.unset_env = {"RIGD_TEST_REMOVED"};

    std::vector<std::string> lines;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto child = start_child(co_await asio::this_coro::executor, options);
        lines = co_await read_lines(*child, Stream::out);
        co_await child->wait();
    });
    // pwd -P resolves symbolic links, so the expected folder is made canonical as well.
    const std::vector<std::string> expected = {
        fs::canonical(folder.path()).string() + "\n", "kept=parent\n", "removed=unset\n", "added=a=b c\n",
        "replaced=new\n", "1\n"};
    EXPECT_EQ(lines, expected);
    EXPECT_STREQ(std::getenv("RIGD_TEST_REMOVED"), "parent") << "the service's own environment is untouched";
}

TEST(ChildProcessStart, ArgumentsReachTheProgramVerbatim) {
    ProcessOptions options;
    // After sh -c the word following the script becomes $0 and the rest $1 onward: spaces, a
    // variable name, a glob, a command separator, an empty string and quotes must all come back
    // unchanged between bars.
    options.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", "; echo no", "", "'\""};
    std::vector<std::string> lines;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto child = start_child(co_await asio::this_coro::executor, options);
        lines = co_await read_lines(*child, Stream::out);
        co_await child->wait();
    });
    EXPECT_EQ(lines, std::vector<std::string>{"a b|$HOME|*|; echo no||'\"|"});
}

TEST(ChildProcessStart, ProgramIsLookedUpOnTheChildsPath) {
    TempDir bin;
    const fs::path probe = bin.write("rigd-probe", "#!/bin/sh\necho \"probe $1\"\n");
    fs::permissions(probe, fs::perms::owner_all);
    ProcessOptions options;
    options.argv = {"rigd-probe", "ran"};
    // PATH is set only for the child, so finding rigd-probe shows the lookup uses the child's
    // environment.
    options.env = {{"PATH", bin.path().string()}};
    std::vector<std::string> lines;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto child = start_child(co_await asio::this_coro::executor, options);
        lines = co_await read_lines(*child, Stream::out);
        co_await child->wait();
    });
    EXPECT_EQ(lines, std::vector<std::string>{"probe ran\n"});
}

struct StartErrorCase {
    std::string name;
    ProcessOptions options;
    int expected_errno;
};

TEST(ChildProcessStart, FailureToStartIsAnErrorAndLeavesNothingBehind) {
    TempDir folder;
    const fs::path not_executable = folder.write("plain", "#!/bin/sh\necho hi\n");
    // Read and write but no execute bit, so exec fails with EACCES.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

    auto missing_folder = shell("true");
    missing_folder.working_dir = folder.path() / "missing";
    const std::vector<StartErrorCase> cases = {
        {"program not on PATH", command({"rigd-no-such-program-xyz"}), ENOENT},
        {"absolute path that does not exist", command({"/nonexistent/rigd-program"}), ENOENT},
        {"working folder that does not exist", missing_folder, ENOENT},
        {"file without execute permission", command({not_executable.string()}), EACCES},
        {"no program at all", command({}), EINVAL},
    };
    asio::io_context io;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Taken for each case: a failed start must leave no pipe end open in this process.
        const auto descriptors_before = open_descriptors(::getpid());
        auto [child, ec] = ChildProcess::start(io.get_executor(), test.options);
        EXPECT_TRUE(child == nullptr);
        EXPECT_EQ(ec.value(), test.expected_errno) << ec.message();
        // No descendant at all, so a failed start leaves no process behind, not even a zombie.
        EXPECT_EQ(process_descendants(::getpid()), std::vector<pid_t>{}) << "no process, not even a zombie";
        EXPECT_EQ(open_descriptors(::getpid()), descriptors_before) << "no pipe left open";
    }
}

// The service listens on sockets and ignores SIGPIPE; neither may reach the programs it starts.
TEST(ChildProcessStart, ChildGetsNoSocketsAndDefaultSignalHandling) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int file = ::open("/dev/null", O_RDONLY);  // also without close-on-exec

    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

    {
        asio::io_context io;
        auto sleeper = start_child(io.get_executor(), command({"sleep", "60"}));
        // Only the three standard streams: the socket and the /dev/null descriptor opened above
        // must not reach the child.
        EXPECT_EQ(open_descriptors(sleeper->pid()), (std::set<std::string>{"0", "1", "2"}));
        const std::string status = read_file("/proc/" + std::to_string(sleeper->pid()) + "/status");
        // SIGPIPE must not be ignored in the child, and no signal at all may be blocked.
        EXPECT_EQ(signal_mask(status, "SigIgn") & signal_bit(SIGPIPE), 0u);
        EXPECT_EQ(signal_mask(status, "SigBlk"), 0u);
    }

    // The blocking form starts programs the same way. Each program reports on itself: a shell would show the
    // mask it blocks while waiting for its own children.
    const auto [descriptors, ec] = run_and_capture(command({"ls", "-l", "/proc/self/fd/"}));
    ASSERT_FALSE(ec) << ec.message();
    // ls shows a socket descriptor as socket:[inode], so that text must not appear anywhere.
    EXPECT_EQ(descriptors.out.find("socket:"), std::string::npos) << descriptors.out;
    const auto [signals, signals_ec] = run_and_capture(command({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}));
    ASSERT_FALSE(signals_ec) << signals_ec.message();
    EXPECT_EQ(signal_mask(signals.out, "SigIgn") & signal_bit(SIGPIPE), 0u) << signals.out;
    EXPECT_EQ(signal_mask(signals.out, "SigBlk"), 0u) << signals.out;

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(file);
    ::close(listener);
}

// --- Exit, stdin and the event loop ----------------------------------------------------------------------

TEST(ChildProcessExit, ExitCodeOrMinusTheSignal) {
    // A normal exit gives its code; death by a signal gives the signal's negated number, -9 for
    // KILL and -15 for TERM, sent by the shell to itself through $$.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -9}, {"kill -TERM $$", -15},
    };
    for (const auto& [script, expected] : cases) {
        SCOPED_TRACE(script);
        int status = -100;
        run_on_loop([&]() -> asio::awaitable<void> {
            auto child = start_child(co_await asio::this_coro::executor, shell(script));
            status = co_await child->wait();
        });
        EXPECT_EQ(status, expected);
    }
}

TEST(ChildProcessExit, KilledFromOutsideReportsMinusNine) {
    bool exited_before = true, exited_after = false;
    int status = -100, status_again = -100;
    const ProcessOptions sleeper = command({"sleep", "60"});  // built outside: GCC 12 rejects lists in coroutines
    run_on_loop([&]() -> asio::awaitable<void> {
        auto child = start_child(co_await asio::this_coro::executor, sleeper);
        // Read before the kill, while sleep still runs, so it must be false.
        exited_before = child->has_exited();
        ::kill(child->pid(), SIGKILL);
        status = co_await child->wait();
        exited_after = child->has_exited();
        // A second wait after reaping gives the same status again instead of failing.
        status_again = co_await child->wait();
    });
    EXPECT_FALSE(exited_before);
    EXPECT_EQ(status, -9);
    EXPECT_TRUE(exited_after);
    EXPECT_EQ(status_again, -9);
}

TEST(ChildProcessStdin, PipeCarriesDataAndOtherwiseStdinIsEmpty) {
    std::vector<std::string> piped, unpiped;
    bool wrote_without_pipe = true;
    auto options = command({"cat"});
    // Only with stdin_pipe set does write_stdin reach the child.
    options.stdin_pipe = true;
    const ProcessOptions without_pipe_options = command({"cat"});
    run_on_loop([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto with_pipe = start_child(executor, options);
        co_await with_pipe->write_stdin("a\nb");
        // Closing stdin gives cat its end of file; without it cat would keep waiting and the read
        // below would never end.
        with_pipe->close_stdin();
        piped = co_await read_lines(*with_pipe, Stream::out);
        co_await with_pipe->wait();

        // Without a pipe `cat` must see an empty input at once, never the service's own standard input.
        auto without_pipe = start_child(executor, without_pipe_options);
        // write_stdin gives false when the child has no input pipe.
        wrote_without_pipe = co_await without_pipe->write_stdin("ignored");
        unpiped = co_await read_lines(*without_pipe, Stream::out);
        co_await without_pipe->wait();
    });
    // Input with no final line feed comes back as a last line without one.
    EXPECT_EQ(piped, (std::vector<std::string>{"a\n", "b"}));
    EXPECT_FALSE(wrote_without_pipe);
    EXPECT_EQ(unpiped, std::vector<std::string>{});
}

TEST(ChildProcessLoop, TimerFiresWhileAReadWaitsOnASilentChild) {
    bool read_pending_when_timer_fired = false;
    std::optional<std::string> line;
    int status = -100;
    run_on_loop([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // The child waits on its stdin, so the read spawned below has nothing to return until "go"
        // is written.
        auto options = shell("read request; echo \"got $request\"");
        options.stdin_pipe = true;
        auto child = start_child(executor, options);
        // If the read blocked the thread, the timer could not fire and nothing would write; the
        // watchdog then kills the child after 30 s, so the read ends and the checks fail instead
        // of the test hanging.
        Watchdog watchdog(child->pid(), 30s);
        bool read_done = false;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                line = co_await child->read_stdout_line();
                read_done = true;
            },
            asio::detached);
        asio::steady_timer timer(executor);
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
        // True only if the loop ran the timer while the read was still suspended.
        read_pending_when_timer_fired = !read_done;
        co_await child->write_stdin("go\n");
        // Waits on the timer instead of blocking, so the spawned read can finish on the same loop.
        while (!read_done) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        status = co_await child->wait();
    });
    EXPECT_TRUE(read_pending_when_timer_fired);
    EXPECT_EQ(line, "got go\n");
    EXPECT_EQ(status, 0);
}

// --- Lifetime --------------------------------------------------------------------------------------------

TEST(ChildProcessLifetime, DestroyingARunningChildKillsItsTree) {
    asio::io_context io;
    // The shell starts two background sleeps and waits, so its descendants are exactly two sleep
    // processes.
    auto child = start_child(io.get_executor(), shell("sleep 60 & sleep 60 & wait"));
    const pid_t pid = child->pid();
    const std::vector<pid_t> sleepers = settled_descendants(pid, 2, "sleep");
    // Destroying the handle must kill the shell and its descendants and reap the shell; the
    // sleepers become orphans and are reaped elsewhere, hence the wait below.
    child.reset();
    errno = 0;
    // Signal 0 only checks existence; ESRCH means the pid no longer exists, not even as a zombie.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is reaped";
    EXPECT_EQ(errno, ESRCH);
    for (pid_t sleeper : sleepers) EXPECT_TRUE(wait_until([&] { return is_gone(sleeper); })) << sleeper;
}

TEST(ChildProcessLifetime, DestroyingAnExitedChildLeavesNoZombie) {
    asio::io_context io;
    auto child = start_child(io.get_executor(), shell("exit 0"));
    const pid_t pid = child->pid();
    // The child exits at once and, never waited for, stays a zombie until its handle is destroyed.
    ASSERT_TRUE(wait_until([&] { return is_gone(pid); }));  // a zombie now, never awaited
    child.reset();
    // No /proc entry left means destruction reaped it.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcessLifetime, DetachedChildOutlivesItsObjectAndIsReaped) {
    asio::io_context io;
    auto child = start_child(io.get_executor(), command({"sleep", "60"}));
    const pid_t pid = child->pid();
    // detach leaves the process running past reset; once it dies something still reaps it, as the
    // last check shows.
    child->detach();
    child.reset();
    EXPECT_FALSE(is_gone(pid)) << "still running after its object went";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << "reaped, no zombie";
}

// --- Blocking runs ---------------------------------------------------------------------------------------

struct CaptureCase {
    std::string name;
    ProcessOptions options;
    std::string stdin_data;
    CapturedRun expected;
};

TEST(RunAndCapture, CapturesOutputStatusAndFeedsInput) {
    std::string big;
    // About 2 MiB of numbered lines, more than a pipe buffer holds, so feeding input and draining
    // output must go on together.
    for (int i = 0; big.size() < 2 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    auto joined = shell("echo out; echo err >&2; exit 4");
    joined.output = ProcessOptions::Output::joined;

    const std::vector<CaptureCase> cases = {
        {"separate streams and exit code", shell("echo out; echo err >&2; exit 4"), "", {4, "out\n", "err\n", false}},
        {"joined streams", joined, "", {4, "out\nerr\n", "", false}},
        {"raw bytes kept", shell("printf 'a\\377b'"), "", {0, "a\377b", "", false}},
        {"input handed to the program", command({"cat"}), "line1\nline2", {0, "line1\nline2", "", false}},
        {"input larger than a pipe while output flows", command({"cat"}), big, {0, big, "", false}},
        {"no input means an empty input", command({"cat"}), "", {0, "", "", false}},
        {"ended by a signal", shell("kill -KILL $$"), "", {-9, "", "", false}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto [run, ec] = run_and_capture(test.options, 60s, test.stdin_data);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(run.status, test.expected.status);
        // EXPECT_TRUE with a 200-byte excerpt keeps a failure from printing the 2 MiB case in
        // full.
        EXPECT_TRUE(run.out == test.expected.out) << run.out.size() << " bytes: " << run.out.substr(0, 200);
        EXPECT_EQ(run.err, test.expected.err);
        EXPECT_EQ(run.timed_out, test.expected.timed_out);
    }
}

TEST(RunAndCapture, MissingProgramIsAnError) {
    const auto [run, ec] = run_and_capture(command({"rigd-no-such-program-xyz"}));
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(process_descendants(::getpid()), std::vector<pid_t>{});
}

TEST(RunAndCapture, TimeoutKillsTheWholeTree) {
    // Two background sleepers, one a grandchild, each printing its pid first; both hold the output pipe open.
    const auto [run, ec] = run_and_capture(
        shell("sleep 60 & echo $!; sh -c 'sleep 61 & echo $!; wait' & wait"), 500ms);
    ASSERT_FALSE(ec) << ec.message();
    // The run ends after 500 ms while the sleepers still hold the pipe open; timed_out must be
    // set.
    EXPECT_TRUE(run.timed_out);
    std::istringstream lines(run.out);
    std::vector<pid_t> sleepers;
    // The two pids echoed before the timeout are read back to check that both sleepers, the
    // grandchild too, are gone.
    for (pid_t pid = 0; lines >> pid;) sleepers.push_back(pid);
    ASSERT_EQ(sleepers.size(), 2u) << run.out;
    for (pid_t sleeper : sleepers) EXPECT_TRUE(wait_until([&] { return is_gone(sleeper); })) << sleeper;
}

// With SIGPIPE ignored, as in the service, a program that never reads its input must not stall the run.
TEST(RunAndCapture, ProgramThatIgnoresItsInputStillEnds) {
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    // The shell never reads the 1 MiB of input; with SIGPIPE ignored, writing to the closed pipe
    // fails with EPIPE instead of ending the process, and the run must still finish.
    const auto [run, ec] = run_and_capture(shell("echo done"), 60s, std::string(1024 * 1024, 'x'));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "done\n");
    EXPECT_FALSE(run.timed_out);
}

TEST(FindProgram, FirstExecutableFileOnThePath) {
    TempDir root;
    // Writes a minimal script at a path under root and gives it the permissions.
    const auto make = [&](const std::string& relative, fs::perms perms) {
        const fs::path file = root.write(relative, "#!/bin/sh\n");
        fs::permissions(file, perms);
    };
    make("plain/tool", fs::perms::owner_read | fs::perms::owner_write);
    // A folder named tool on the path is no program and must be passed over.
    fs::create_directories(root.path() / "folder" / "tool");
    make("first/tool", fs::perms::owner_all);
    make("second/tool", fs::perms::owner_all);
    const std::string r = root.path().string();

    // Each case is a program name, a PATH value and the expected result: entries are tried left to
    // right, a file without execute permission, a folder and a missing folder are skipped, and no
    // match gives nullopt.
    const std::vector<std::tuple<std::string, std::string, std::optional<fs::path>>> cases = {
        {"tool", r + "/plain:" + r + "/folder:" + r + "/first:" + r + "/second", root.path() / "first" / "tool"},
        {"tool", r + "/second:" + r + "/first", root.path() / "second" / "tool"},
        {"tool", r + "/plain:" + r + "/folder:/nonexistent", std::nullopt},
        {"sh", "/nonexistent:/bin", fs::path("/bin/sh")},
    };
    for (const auto& [name, path_value, expected] : cases) {
        SCOPED_TRACE(path_value);
        EXPECT_EQ(find_program(name, path_value), expected);
    }
}

}  // namespace
}  // namespace rigd
