#pragma once
// The one way the service starts programs: from an argument vector (never shell text built from outside
// values), with a chosen working folder and environment, its output read line by line on the event loop
// and its exit awaited there, or run to completion on a worker thread with everything captured.
//
// A ChildProcess belongs to the task that started it and is used from the event loop's thread only.
// Destroying one that still runs kills its whole process tree, so a task that ends leaves nothing behind;
// detach() hands a program over to the machine instead (for tools meant to outlive the request).

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rigd {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] without a slash is looked up on the child's PATH
    std::optional<std::filesystem::path> working_dir;
    // Added to (or replacing entries of) the service's own environment. Secrets that a tool reads from its
    // environment go here, never into argv.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;
    // joined: stderr into stdout; file: both appended to `output_file`, which is emptied first and outlives the
    // service (nothing to read on the loop then).
    enum class Output { separate, joined, discard, file } output = Output::separate;
    std::filesystem::path output_file;
    // The program leads a session of its own: a terminal's or the service's signals to its group never reach it,
    // and everything it starts can be found by the session id (its process id) after the service is gone.
    bool new_session = false;
    bool stdin_pipe = false;  // otherwise standard input reads from /dev/null
    // A pipe each way for a helper's messages, apart from its output (which libraries print to): the child
    // reads ours on descriptor 3 and writes its own on descriptor 4.
    bool message_channel = false;
};

inline constexpr int kChannelFromParentFd = 3;
inline constexpr int kChannelToParentFd = 4;
// A message line longer than this is no message: the channel counts as broken.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

class ChildProcess {
public:
    // Starts the program; an error when it cannot be found or started.
    static std::pair<std::unique_ptr<ChildProcess>, boost::system::error_code> start(
        boost::asio::any_io_executor executor, const ProcessOptions& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    // The next line of standard output (or of the joined output), with its line feed when it had one;
    // nothing at the end of the stream. Invalid UTF-8 is replaced by U+FFFD.
    boost::asio::awaitable<std::optional<std::string>> read_stdout_line();
    boost::asio::awaitable<std::optional<std::string>> read_stderr_line();

    boost::asio::awaitable<bool> write_stdin(std::string data);
    void close_stdin();

    // The message channel (message_channel): one line each way, without its line feed on reading; nothing once
    // the child closed its end (or a line passed kMaxMessageBytes). Writes answer false once the child is gone.
    boost::asio::awaitable<std::optional<std::string>> read_message();
    boost::asio::awaitable<bool> write_message(std::string line);

    // The exit status: the exit code, or minus the signal number when a signal ended it.
    boost::asio::awaitable<int> wait();
    bool has_exited() const;

    // Leaves the program running on its own when this object goes.
    void detach();

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct CapturedRun {
    int status = 0;  // as ChildProcess::wait()
    std::string out;
    std::string err;  // empty when the output was joined
    bool timed_out = false;  // the program was killed (with its tree) when the time ran out
};

// Runs a program to its end, blocking the calling thread (use it on the worker pool, never on the loop).
// Output is captured raw (not re-encoded).
std::pair<CapturedRun, boost::system::error_code> run_and_capture(
    const ProcessOptions& options, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    const std::string& stdin_data = {});

// The path of a program found on the given PATH value, as a shell would find it.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_value);

}  // namespace rigd
