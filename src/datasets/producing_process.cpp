/*
 * Runs the dataset-producing Python worker as a child process and returns the records it produced.
 * start finds the conda environment's interpreter on a worker thread and launches the worker
 * script from the lib folder with arguments from worker_arguments. It gathers stdout and stderr
 * through two detached coroutines, waits for the exit, and then reads the produced file. stop may
 * arrive at any time: it sets stopped_, takes child_ and kills the process tree, so start either
 * refuses to launch or sees its wait end. child_ and stopped_ are shared by both on the one
 * executor.
 */
#include "datasets/producing_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "datasets/conda_python.hpp"
#include "datasets/production_file.hpp"

namespace rigd::datasets {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A long run's diagnostics are printed when it ends; only their end is kept.
constexpr std::size_t kKeptOutputBytes = 1 << 20;
// After the worker ended, how long its output may still take to drain (a descendant could hold the pipes).
constexpr std::chrono::seconds kDrainTime{2};
// How long stop waits for the killed worker to exit before answering anyway.
constexpr std::chrono::seconds kKillWait{10};

struct WorkerOutput {
    std::string out;
    std::string err;
    // The number of collectors still reading; each one decrements it when its stream ends, and
    // start's drain loop waits for it to reach zero.
    int open_streams = 2;
};

void keep_tail(std::string& text, const std::string& line) {
    text += line;
    // The text may grow to 2 MiB and is then cut back to its last 1 MiB, so the erase runs at most
    // once per megabyte appended.
    if (text.size() > 2 * kKeptOutputBytes) text.erase(0, text.size() - kKeptOutputBytes);
}

asio::awaitable<void> collect(std::shared_ptr<ChildProcess> child, std::shared_ptr<WorkerOutput> output,
                              bool error_stream) {
    for (;;) {
        std::optional<std::string> line;
        if (error_stream) {
            line = co_await child->read_stderr_line();
        } else {
            line = co_await child->read_stdout_line();
        }
        if (!line) break;
        keep_tail(error_stream ? output->err : output->out, *line);
    }
    --output->open_streams;
}

void print_block(const std::string& text) {
    for (const std::string& line : lines(text)) diag::print(line);
}

std::string join_with_commas(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += ',';
        joined += item;
    }
    return joined;
}

}  // namespace

ProducingProcess::ProducingProcess(const Settings& settings, asio::thread_pool& workers,
                                   asio::any_io_executor executor, LlmProductDatasetDTO request, std::string conda_env)
    : settings_(settings),
      workers_(workers),
      executor_(executor),
      request_(std::move(request)),
      conda_env_(std::move(conda_env)),
      stop_lock_(executor) {
    // The unlimited case replaces the target before any arguments are built from it.
    if (request_.NoLimit_QandA) request_.num_QandA = kNoLimitTarget;
}

std::vector<std::string> ProducingProcess::worker_arguments(const fs::path& worker_file,
                                                            const LlmProductDatasetDTO& request) {
    // The worker splits the list at commas: a path holding one arrives as two.
    std::vector<std::string> arguments = {worker_file.string(),
                                          "--Name",
                                          request.Name,
                                          "--UploadFile",
                                          join_with_commas(request.UploadFile),
                                          "--Chosen_Model",
                                          request.Chosen_Model,
                                          "--num_QandA",
                                          std::to_string(request.num_QandA)};
    // The flag is passed alone, without a value.
    if (request.NoLimit_QandA) arguments.emplace_back("--NoLimit_QandA");
    // Chunk size and overlap are fixed constants and do not come from the request.
    for (const std::string& value : {std::string("--chunk_size"), std::to_string(kGenerationChunkSize),
                                     std::string("--chunk_overlap"), std::to_string(kGenerationChunkOverlap)}) {
        arguments.push_back(value);
    }
    return arguments;
}

asio::awaitable<bj::array> ProducingProcess::start() {
    CondaLookup lookup;
    // CONDA_PREFIX is read from the service's own environment.
    if (const char* prefix = std::getenv("CONDA_PREFIX")) lookup.conda_prefix_env = prefix;
    lookup.home = settings_.home();
    const std::string& environment = conda_env_;
    const std::optional<fs::path> launcher =
        co_await run_blocking(workers_, [&lookup, &environment] { return find_conda_python(environment, lookup); });
    if (!launcher) {
        throw ProductionFailure("No Python interpreter of the conda environment " + environment +
                                " was found (conda info --json, CONDA_PREFIX, " +
                                (lookup.home / ".conda" / "envs").string() + ")");
    }
    // A stop that came during the lookup found no child and only set stopped_; this check keeps
    // the worker from starting afterwards.
    if (stopped_) throw ProductionFailure("The production was stopped before its worker started");

    // value() throws std::bad_optional_access when the lib_dir_path setting is absent.
    const fs::path lib_dir = settings_.load_finetune_path("lib_dir_path").value();
    const fs::path worker_file =
        lib_dir / "lib" / "source" / "core" / "llm_produce_dataset" / "core_llm_produce_dataset.py";
    ProcessOptions options;
    options.argv = {launcher->string()};
    for (auto& argument : worker_arguments(worker_file, request_)) options.argv.push_back(std::move(argument));
    options.working_dir = lib_dir;
    options.output = ProcessOptions::Output::separate;
    auto [started, ec] = ChildProcess::start(executor_, options);
    if (ec) throw ProductionFailure("Cannot start the dataset worker " + launcher->string() + ": " + ec.message());
    std::shared_ptr<ChildProcess> child(std::move(started));
    // From here on, a stop can find and kill this child.
    child_ = child;

    auto output = std::make_shared<WorkerOutput>();
    // Both readers run alongside the wait, each holding shared pointers that keep the child and
    // the output alive.
    asio::co_spawn(executor_, collect(child, output, false), asio::detached);
    asio::co_spawn(executor_, collect(child, output, true), asio::detached);
    const int status = co_await child->wait();
    asio::steady_timer drain(executor_);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    // The drain loop polls every 10 ms for up to kDrainTime, so a descendant still holding a pipe
    // cannot hold up the run beyond that.
    while (output->open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
        drain.expires_after(std::chrono::milliseconds(10));
        co_await drain.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The slot is cleared only if stop has not already taken this child.
    if (child_ == child) child_.reset();

    // A non-zero status prints the kept stderr and fails the run with that status.
    if (status != 0) {
        diag::print("---- 子進程 stderr ----");
        print_block(output->err);
        throw ProductionFailure("子進程出錯，returncode = " + std::to_string(status));
    }
    print_block(output->out);
    const fs::path file = production_file(settings_, request_.Name);
    // The records are read from the production file on a worker thread.
    bj::array records = co_await run_blocking(workers_, [&file] { return read_records(file); });
    co_return records;
}

asio::awaitable<std::string> ProducingProcess::stop() {
    // The holder releases the lock when the coroutine ends, so concurrent stops run one after
    // another.
    AsyncLock::Holder turn = co_await stop_lock_.acquire();
    stopped_ = true;
    // With no child, the worker has not started or has already finished. stopped_ is still set, so
    // a start that is still looking up the interpreter refuses to launch.
    if (!child_) co_return "[STOP] no running process";
    const std::shared_ptr<ChildProcess> child = std::move(child_);
    child_.reset();
    if (child->has_exited()) co_return "[STOP] the worker had ended";
    // A kill failure is only printed; the wait below still runs.
    if (const auto failure = kill_proc_tree(child->pid(), true)) {
        diag::print("Error stopping the dataset worker: " + failure.message());
    }
    asio::steady_timer pause(executor_);
    const auto deadline = std::chrono::steady_clock::now() + kKillWait;
    // The answer is the same whether the worker exited or the deadline passed.
    while (!child->has_exited() && std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return "[STOP] the worker was stopped";
}

}  // namespace rigd::datasets
