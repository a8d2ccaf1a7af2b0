#pragma once
// One dataset production run as a task of the event loop: it starts the worker a tenth of a second after the
// start request, watches the registry's stop event, and ends finished (with the records), failed (with the text)
// or cancelled. A cancel kills the worker; whatever way the run ends, no worker is left and the registry says
// not running. Loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "datasets/producing_process.hpp"
#include "datasets/records.hpp"

namespace rigd::datasets {

class ProductionRun : public std::enable_shared_from_this<ProductionRun> {
public:
    enum class Outcome { running, finished, failed, cancelled };

    // Begins the run on the loop.
    static std::shared_ptr<ProductionRun> launch(const Settings& settings, boost::asio::thread_pool& workers,
                                                 boost::asio::any_io_executor executor, LlmProductDatasetDTO request);

    const std::string& name() const { return request_.Name; }
    // The number of records wanted: 10000 for a run without a limit.
    long long target() const { return request_.NoLimit_QandA ? kNoLimitTarget : request_.num_QandA; }

    Outcome outcome() const { return outcome_; }
    bool done() const { return outcome_ != Outcome::running; }
    const boost::json::array& records() const { return records_; }  // finished
    const std::string& failure() const { return failure_; }        // failed

    // Ends a run that is going (its worker is killed); nothing for one that ended.
    void cancel();
    // Until the run has ended, or `limit` has passed.
    boost::asio::awaitable<void> wait_for_end(std::chrono::milliseconds limit);
    boost::asio::awaitable<void> ended();

    ProductionRun(const Settings& settings, boost::asio::thread_pool& workers, boost::asio::any_io_executor executor,
                  LlmProductDatasetDTO request);

private:
    boost::asio::awaitable<void> body();
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> pause(std::chrono::milliseconds time);
    void finish(Outcome outcome);

    const Settings& settings_;
    boost::asio::thread_pool& workers_;
    boost::asio::any_io_executor executor_;
    LlmProductDatasetDTO request_;
    Outcome outcome_ = Outcome::running;
    boost::json::array records_;
    std::string failure_;
    bool cancelled_ = false;
    boost::asio::steady_timer pause_;
    std::shared_ptr<ProducingProcess> process_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> end_waiters_;
};

}  // namespace rigd::datasets
