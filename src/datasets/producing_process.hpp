#pragma once
// One run of the dataset generation worker as a child process of the service: started in the validation
// environment with the request's values, awaited on the event loop, and killed with everything it started.
// Loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async_lock.hpp"
#include "common/child_process.hpp"
#include "common/settings.hpp"
#include "datasets/records.hpp"

namespace rigd::datasets {

// The worker's split of documents into generation chunks.
inline constexpr int kGenerationChunkSize = 700;
inline constexpr int kGenerationChunkOverlap = 300;
// The target of a run without a limit.
inline constexpr long long kNoLimitTarget = 10000;

// A start that produced no records: the worker could not be started or ended with a failure.
struct ProductionFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ProducingProcess {
public:
    ProducingProcess(const Settings& settings, boost::asio::thread_pool& workers, boost::asio::any_io_executor executor,
                     LlmProductDatasetDTO request, std::string conda_env);

    // The worker's argument vector after the launcher: the worker file and the request's values.
    static std::vector<std::string> worker_arguments(const std::filesystem::path& worker_file,
                                                     const LlmProductDatasetDTO& request);

    // Runs the worker to its end and answers the records of its dataset file (empty when it wrote none). Throws
    // ProductionFailure when no launcher is found, the worker cannot start or it exits with a non-zero status, and
    // when a stop came first.
    boost::asio::awaitable<boost::json::array> start();

    // Kills the worker and its descendants and waits for its end; afterwards start() starts nothing. Stops take
    // turns. Answers what it did, for the diagnostics.
    boost::asio::awaitable<std::string> stop();

private:
    const Settings& settings_;
    boost::asio::thread_pool& workers_;
    boost::asio::any_io_executor executor_;
    LlmProductDatasetDTO request_;
    std::string conda_env_;
    std::shared_ptr<ChildProcess> child_;  // while the worker runs
    bool stopped_ = false;
    AsyncLock stop_lock_;
};

}  // namespace rigd::datasets
