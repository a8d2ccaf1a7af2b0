/*
 * Runs each public operation on the event loop by posting it and blocking on a future, so servers_
 * is only touched by the loop. start_server registers each JupyterLab child by pid and spawns a
 * coroutine that erases the entry once the child exits. stop_servers kills the process trees of a
 * project's live entries, and start_detached starts a process and releases it.
 */
#include "ml_projects/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"

namespace rigd::ml_projects {
namespace asio = boost::asio;
namespace fs = std::filesystem;

MlProjectsModule::MlProjectsModule(const Settings& settings, asio::io_context& loop, fs::path project_root)
    : settings_(settings), loop_(loop), project_root_(std::move(project_root)) {}

template <class F>
auto MlProjectsModule::on_loop(F work) -> decltype(work()) {
    using Result = decltype(work());
    // Capturing work and done by reference holds because this thread blocks in get until the
    // posted handler has run. Called from the loop's own thread, it would wait forever.
    std::promise<Result> done;
    auto result = done.get_future();
    asio::post(loop_, [&work, &done] {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                done.set_value();
            } else {
                done.set_value(work());
            }
        } catch (...) {
            // An exception from work is carried to the caller and rethrown by get.
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

std::optional<int> MlProjectsModule::start_server(const std::string& project_key, const ProcessOptions& options) {
    return on_loop([&]() -> std::optional<int> {
        // Checked on the loop, where stop_servers also runs: a cancel that removed the folder before this start
        // is seen here, one that comes after finds the server in the table.
        std::error_code ec;
        if (!options.working_dir || !fs::is_directory(*options.working_dir, ec)) return std::nullopt;
        auto [child, error] = ChildProcess::start(loop_.get_executor(), options);
        if (error) {
            diag::print("Cannot start JupyterLab: " + error.message());
            return std::nullopt;
        }
        // The coroutine keeps a copy of this pointer, so the ChildProcess lives until its wait
        // ends, even after the entry is erased.
        std::shared_ptr<ChildProcess> process(std::move(child));
        const int pid = process->pid();
        servers_[pid] = Server{project_key, process};
        asio::co_spawn(
            loop_,
            [this, process, pid]() -> asio::awaitable<void> {
                co_await process->wait();
                servers_.erase(pid);
            },
            asio::detached);
        return pid;
    });
}

void MlProjectsModule::stop_servers(const std::string& project_key) {
    on_loop([&] {
        for (const auto& [pid, server] : servers_) {
            // Entries stay until the wait coroutine erases them, so children that have already
            // exited are skipped here.
            if (server.project_key == project_key && !server.process->has_exited()) kill_proc_tree(pid);
        }
    });
}

bool MlProjectsModule::start_detached(const ProcessOptions& options) {
    return on_loop([&] {
        auto [child, error] = ChildProcess::start(loop_.get_executor(), options);
        if (error) return false;
        child->detach();
        return true;
    });
}

}  // namespace rigd::ml_projects
