/*
 * Starts programs with posix_spawn and talks to them on the event loop. spawn builds the child's
 * environment, descriptors and signal state and returns the parent's pipe ends.
 * ChildProcess::start wraps those ends in asio streams and a pidfd, and its readers turn output
 * into lines and the message channel into whole messages. wait and has_exited share reap, which
 * records the exit status once so later calls return it. The destructor reaps an ended child,
 * hands a detached one to a waiting thread, or calls kill_proc_tree and waits. run_and_capture
 * blocks, polling the pipes itself until they close or a timeout passes.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "common/process_tree.hpp"
#include "common/utf8.hpp"

// The service's own environment, which child_environment copies as the base of every child's.
extern char** environ;

namespace rigd {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxLineBytes = 1024 * 1024;  // a longer run without a line feed is handed on in pieces

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

struct Pipe {
    int read = -1;
    int write = -1;
};

// O_CLOEXEC keeps both ends out of the child; the child gets a pipe only through the dup2 actions,
// whose copies do not carry that flag.
bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe = {fds[0], fds[1]};
    return true;
}

// The same pipe with both ends above the descriptors a child gets, so moving one end onto 3 or 4 never
// overwrites the other before it is moved.
bool make_high_pipe(Pipe& pipe) {
    // make_pipe may return low numbers such as 3 and 4 when those are free; the copies at 10 or
    // above are the ones kept.
    Pipe low;
    if (!make_pipe(low)) return false;
    pipe.read = ::fcntl(low.read, F_DUPFD_CLOEXEC, 10);
    pipe.write = ::fcntl(low.write, F_DUPFD_CLOEXEC, 10);
    ::close(low.read);
    ::close(low.write);
    // Both low ends are closed in every case, so only the high copies remain.
    return pipe.read >= 0 && pipe.write >= 0;
}

// Sets fd to -1 so a second close of the same field does nothing; spawn relies on this when it
// closes ends on every path.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child's environment: the service's own, less `unset_env`, with `env` applied on top.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    // index maps each name to its slot so an env entry replaces an inherited one in place.
    // Example: with PATH=/usr/bin inherited and env setting PATH to /opt/bin, the child has one
    // PATH, /opt/bin, at the inherited position.
    std::vector<std::string> entries;
    std::map<std::string, std::size_t> index;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without '=' gives its whole text as the name.
        const std::string name = text.substr(0, text.find('='));
        if (std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end()) continue;
        index[name] = entries.size();
        entries.push_back(text);
    }
    for (const auto& [name, value] : options.env) {
        const auto found = index.find(name);
        if (found != index.end()) {
            entries[found->second] = name + "=" + value;
        } else {
            index[name] = entries.size();
            entries.push_back(name + "=" + value);
        }
    }
    return entries;
}

// Returns the first match, or an empty string when the name is absent; a missing PATH then makes
// find_program look only in ".".
std::string env_value(const std::vector<std::string>& entries, const std::string& name) {
    for (const auto& entry : entries) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // our end of the child's standard input
    int out = -1;  // our end of its standard output (or joined output)
    int err = -1;  // our end of its standard error
    int to_child = -1;    // our end of the message channel's way in
    int from_child = -1;  // and of its way out
};

std::pair<Spawned, error_code> spawn(const ProcessOptions& options) {
    // An empty argv fails with EINVAL before anything is opened.
    if (options.argv.empty()) return {{}, error_code(EINVAL, boost::system::system_category())};
    const std::vector<std::string> environment = child_environment(options);
    fs::path program = options.argv[0];
    // A name without '/' is searched in the PATH the child will get, not the service's.
    if (options.argv[0].find('/') == std::string::npos) {
        const auto found = find_program(options.argv[0], env_value(environment, "PATH"));
        if (!found) return {{}, error_code(ENOENT, boost::system::system_category())};
        program = *found;
    }

    // Each Pipe starts at -1 on both ends, so the close_fd calls below are harmless for pipes that
    // were never made.
    Pipe in, out, err, to_child, from_child;
    Spawned spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool ok = true;
    // Without stdin_pipe the child reads /dev/null and never waits on the service's own input.
    if (options.stdin_pipe) {
        ok = make_pipe(in) && posix_spawn_file_actions_adddup2(&actions, in.read, 0) == 0;
    } else {
        ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    }
    switch (options.output) {
        case ProcessOptions::Output::separate:
            ok = ok && make_pipe(out) && make_pipe(err) && posix_spawn_file_actions_adddup2(&actions, out.write, 1) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, err.write, 2) == 0;
            break;
        case ProcessOptions::Output::joined:
            // joined sends both streams into one pipe, which is read back as out.
            ok = ok && make_pipe(out) && posix_spawn_file_actions_adddup2(&actions, out.write, 1) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, out.write, 2) == 0;
            break;
        case ProcessOptions::Output::discard:
            // Standard error is duplicated from descriptor 1 after it is opened, since the actions
            // run in the order added.
            ok = ok && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
            break;
        case ProcessOptions::Output::file:
            ok = ok && posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(),
                                                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
            break;
    }
    // The chdir runs in the child before exec, after the descriptor actions above.
    if (ok && options.working_dir) {
        ok = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str()) == 0;
    }
    if (ok && options.message_channel) {
        // The channel ends become kChannelFromParentFd and kChannelToParentFd in the child.
        ok = make_high_pipe(to_child) && make_high_pipe(from_child) &&
             posix_spawn_file_actions_adddup2(&actions, to_child.read, kChannelFromParentFd) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, from_child.write, kChannelToParentFd) == 0;
    }
    // Sockets and files of the service must not leak into programs that may outlive it.
    const int first_closed = options.message_channel ? kChannelToParentFd + 1 : 3;
    // Closes every descriptor from first_closed upward in the child, keeping the channel when
    // there is one.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, first_closed) == 0;

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the service ignores it; its children must not inherit that
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // An empty mask unblocks every signal in the child, whatever the spawning thread had blocked.
    posix_spawnattr_setsigmask(&attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // setsid puts the child in a session and process group of its own.
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    error_code ec;
    if (!ok) {
        ec = last_error();
    } else {
        std::vector<char*> argv;
        for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const int result = posix_spawn(&spawned.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        if (result != 0) ec = error_code(result, boost::system::system_category());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends are closed in the parent on every path, so the parent's read side sees end
    // of file once the child and its descendants close theirs.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    close_fd(to_child.read);
    close_fd(from_child.write);
    // On failure the parent's ends are closed too and no pid is returned.
    if (ec) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        close_fd(to_child.write);
        close_fd(from_child.read);
        return {{}, ec};
    }
    spawned.in = in.write;
    spawned.out = out.read;
    spawned.err = err.read;
    spawned.to_child = to_child.write;
    spawned.from_child = from_child.read;
    return {spawned, error_code{}};
}

// An exit code is returned as is and a death by signal as its negative, so SIGKILL gives -9; any
// other status gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, const std::string& path_value) {
    std::size_t start = 0;
    // The <= yields one more, empty entry after a trailing colon. Empty entries mean ".":
    // "/bin::/usr/bin" checks /bin, . and /usr/bin.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        const fs::path dir = end == start ? fs::path(".") : fs::path(path_value.substr(start, end - start));
        const fs::path candidate = dir / name;
        std::error_code ec;
        // The first regular, executable match wins; a directory with the program's name is passed
        // over.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

struct LineReader {
    explicit LineReader(asio::any_io_executor executor, int fd) : stream(executor, fd) {}
    asio::posix::stream_descriptor stream;
    std::string buffer;
    // Where the search for '\n' resumes, so bytes already scanned are not searched again after
    // each read.
    std::size_t scanned = 0;
    bool eof = false;

    asio::awaitable<std::optional<std::string>> next_line() {
        for (;;) {
            const std::size_t newline = buffer.find('\n', scanned);
            // A line is handed on when a line feed is found, when kMaxLineBytes pile up without
            // one, or at end of file with bytes left.
            if (newline != std::string::npos || buffer.size() >= kMaxLineBytes || (eof && !buffer.empty())) {
                // The line keeps its '\n'; a piece cut at the size limit or at end of file has
                // none.
                std::size_t length = newline != std::string::npos ? newline + 1 : buffer.size();
                // A piece cut without a line feed keeps a split character for the next piece.
                if (newline == std::string::npos && !eof) length -= utf8_incomplete_tail(buffer);
                // Passed through to_valid_utf8 before it is returned.
                std::string line = to_valid_utf8(std::string_view(buffer).substr(0, length));
                buffer.erase(0, length);
                scanned = 0;
                co_return line;
            }
            // At end of file with an empty buffer, this and every later call return nullopt.
            if (eof) co_return std::nullopt;
            scanned = buffer.size();
            char chunk[65536];
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            // Any read error, end of file included, ends the stream.
            if (ec) {
                eof = true;
            } else {
                buffer.append(chunk, n);
            }
        }
    }
};

// Whole lines of the message channel, however long (up to kMaxMessageBytes).
struct MessageReader {
    explicit MessageReader(asio::any_io_executor executor, int fd) : stream(executor, fd) {}
    asio::posix::stream_descriptor stream;
    std::string buffer;
    std::size_t scanned = 0;
    bool broken = false;

    // Unlike LineReader, this drops the '\n', hands nothing on before a line feed arrives and does
    // no UTF-8 check.
    asio::awaitable<std::optional<std::string>> next_line() {
        for (;;) {
            const std::size_t newline = buffer.find('\n', scanned);
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                scanned = 0;
                co_return line;
            }
            // Past kMaxMessageBytes without a line feed the reader gives up for good: broken stays
            // set and every later call returns nullopt.
            if (broken || buffer.size() > kMaxMessageBytes) {
                broken = true;
                co_return std::nullopt;
            }
            scanned = buffer.size();
            char chunk[65536];
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                broken = true;  // a last line without its line feed is cut short: not a message
            } else {
                buffer.append(chunk, n);
            }
        }
    }
};

struct ChildProcess::Impl {
    asio::any_io_executor executor;
    pid_t pid = -1;
    std::optional<asio::posix::stream_descriptor> in;
    std::optional<LineReader> out;
    std::optional<LineReader> err;
    std::optional<asio::posix::stream_descriptor> to_child;
    std::optional<MessageReader> from_child;
    std::optional<asio::posix::stream_descriptor> exit_watch;  // a pidfd: readable once the program ended
    std::optional<int> status;
    bool detached = false;

    // Returns true once the exit status is known. Example: WNOHANG on a running child makes
    // waitpid return 0, so false; ECHILD, when no such child can be waited for, records -1.
    bool reap(int flags) {
        if (status) return true;
        int raw = 0;
        const pid_t result = ::waitpid(pid, &raw, flags);
        if (result == pid) {
            status = decode_status(raw);
            return true;
        }
        if (result < 0 && errno == ECHILD) {
            status = -1;
            return true;
        }
        return false;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::pair<std::unique_ptr<ChildProcess>, error_code> ChildProcess::start(asio::any_io_executor executor,
                                                                         const ProcessOptions& options) {
    auto [spawned, ec] = spawn(options);
    if (ec) return {nullptr, ec};
    auto impl = std::make_unique<Impl>();
    impl->executor = executor;
    impl->pid = spawned.pid;
    // Only the ends spawn made are wrapped; the read and write calls for the others return nullopt
    // or false.
    if (spawned.in >= 0) impl->in.emplace(executor, spawned.in);
    if (spawned.out >= 0) impl->out.emplace(executor, spawned.out);
    if (spawned.err >= 0) impl->err.emplace(executor, spawned.err);
    if (spawned.to_child >= 0) impl->to_child.emplace(executor, spawned.to_child);
    if (spawned.from_child >= 0) impl->from_child.emplace(executor, spawned.from_child);
    // When pidfd_open fails, exit_watch stays empty and wait polls instead. A pidfd that is opened
    // is marked close-on-exec so later children do not get it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        impl->exit_watch.emplace(executor, pidfd);
    }
    return {std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl))), error_code{}};
}

ChildProcess::~ChildProcess() {
    // An ended child is reaped and nothing more is done.
    if (impl_->reap(WNOHANG)) return;
    if (impl_->detached) {
        // Reaped by a waiter of its own so it leaves no zombie when it ends.
        std::thread([pid = impl_->pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return;
    }
    // The reap waits without WNOHANG, so the destructor blocks until the killed child is gone.
    kill_proc_tree(impl_->pid);
    impl_->reap(0);
}

pid_t ChildProcess::pid() const { return impl_->pid; }

asio::awaitable<std::optional<std::string>> ChildProcess::read_stdout_line() {
    if (!impl_->out) co_return std::nullopt;
    co_return co_await impl_->out->next_line();
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stderr_line() {
    if (!impl_->err) co_return std::nullopt;
    co_return co_await impl_->err->next_line();
}

asio::awaitable<bool> ChildProcess::write_stdin(std::string data) {
    if (!impl_->in) co_return false;
    // async_write sends the whole string or fails; false means no stdin pipe or a write error.
    auto [ec, n] = co_await asio::async_write(*impl_->in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Closing our end lets the child see end of file on its standard input.
void ChildProcess::close_stdin() { impl_->in.reset(); }

asio::awaitable<std::optional<std::string>> ChildProcess::read_message() {
    if (!impl_->from_child) co_return std::nullopt;
    co_return co_await impl_->from_child->next_line();
}

asio::awaitable<bool> ChildProcess::write_message(std::string line) {
    if (!impl_->to_child) co_return false;
    // One message per line: the line feed is added here, so line must not already contain one.
    line += '\n';
    auto [ec, n] =
        co_await asio::async_write(*impl_->to_child, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<int> ChildProcess::wait() {
    if (impl_->status) co_return *impl_->status;
    if (impl_->exit_watch) {
        // Errors are ignored; the reap loop below decides when the program has ended.
        co_await impl_->exit_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    }
    // Without a pidfd (old kernels), or after a spurious wake-up: poll.
    asio::steady_timer timer(impl_->executor);
    // Checked every 20 ms; after a pidfd wake-up the first check normally succeeds at once.
    while (!impl_->reap(WNOHANG)) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return *impl_->status;
}

// Also records the status, so a later wait returns it without waiting.
bool ChildProcess::has_exited() const { return impl_->reap(WNOHANG); }

// Only changes what the destructor does with a child still running.
void ChildProcess::detach() { impl_->detached = true; }

std::pair<CapturedRun, error_code> run_and_capture(const ProcessOptions& options,
                                                   std::optional<std::chrono::milliseconds> timeout,
                                                   const std::string& stdin_data) {
    ProcessOptions effective = options;
    // A stdin pipe is made only when there is data to send; otherwise the child reads /dev/null.
    effective.stdin_pipe = !stdin_data.empty();
    effective.message_channel = false;  // nothing here would read it
    auto [spawned, ec] = spawn(effective);
    if (ec) return {{}, ec};
    CapturedRun run;
    std::size_t written = 0;
    // Non-blocking so a full pipe makes write return EAGAIN instead of stalling the loop that must
    // also drain the output.
    if (spawned.in >= 0) ::fcntl(spawned.in, F_SETFL, O_NONBLOCK);
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    for (;;) {
        std::vector<pollfd> fds;
        if (spawned.out >= 0) fds.push_back({spawned.out, POLLIN, 0});
        if (spawned.err >= 0) fds.push_back({spawned.err, POLLIN, 0});
        if (spawned.in >= 0) fds.push_back({spawned.in, POLLOUT, 0});
        // Ends when every pipe is closed. In file or discard mode with no stdin data this happens
        // at once, and the waitpid below does the waiting.
        if (fds.empty()) break;
        int wait_ms = -1;
        if (deadline) {
            // Recomputed each pass, so the timeout bounds the whole run rather than each poll.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                run.timed_out = true;
                // On timeout the pipes are closed without further reads, and the child is still
                // reaped below.
                kill_proc_tree(spawned.pid);
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        // EINTR repeats the pass; any other poll error stops reading.
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
        for (const auto& entry : fds) {
            if (entry.revents == 0) continue;
            if (entry.fd == spawned.in) {
                const ssize_t n = ::write(spawned.in, stdin_data.data() + written, stdin_data.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A write error other than EAGAIN counts as everything written, so stdin is closed
                // and the child sees end of file.
                if (n < 0 && errno != EAGAIN) written = stdin_data.size();
                if (written == stdin_data.size()) close_fd(spawned.in);
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(entry.fd, chunk, sizeof chunk);
            std::string& target = entry.fd == spawned.out ? run.out : run.err;
            if (n > 0) {
                target.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                close_fd(entry.fd == spawned.out ? spawned.out : spawned.err);
            }
        }
    }
    close_fd(spawned.in);
    close_fd(spawned.out);
    close_fd(spawned.err);
    int raw = 0;
    // Retried while a signal interrupts the wait.
    while (::waitpid(spawned.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // For a timed-out run this is the status the killed child ended with; timed_out tells the two
    // cases apart.
    run.status = decode_status(raw);
    return {run, error_code{}};
}

}  // namespace rigd
