/*
 * Answers a production start with a line stream. progress_stream wraps the run in a shared
 * RunOwner captured by the stream's producer. write_progress reads the dataset file on the worker
 * pool, writes a progress line, and waits up to half a second for the run's end, repeating until
 * the run is done. It then writes the final line or the error line. If the producer returns while
 * the run is still going, it cancels the run and awaits its end. RunOwner's destructor cancels
 * once more when the producer itself is destroyed.
 */
#include "datasets/production_stream.hpp"

#include "common/worker_pool.hpp"
#include "datasets/production_file.hpp"
#include "datasets/production_lines.hpp"

namespace rigd::datasets {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::chrono::milliseconds kProgressInterval{500};

// Cancels the run when the stream's producer goes, whether it ran to its end, stopped early or never ran.
struct RunOwner {
    std::shared_ptr<ProductionRun> run;
    ~RunOwner() {
        if (run) run->cancel();
    }
};

asio::awaitable<void> write_progress(const Settings& settings, asio::thread_pool& workers, ProductionRun& run,
                                     http::BodyWriter& writer) {
    const std::filesystem::path file = production_file(settings, run.name());
    const long long total = run.target();
    double percentage = 0.0;
    while (!run.done()) {
        // The file read blocks, so it goes to the pool. Capturing `file` by reference holds
        // because the call is awaited before `file` goes away.
        percentage = co_await run_blocking(workers, [&file, total] { return calculate_progress(file, total); });
        const std::string line = progress_line(percentage);
        const bool sent = co_await writer.write(line);
        // A failed write means the client is gone. Returning here lets the producer cancel the
        // run.
        if (!sent) co_return;
        // This returns early when the run ends, so the closing line is not held back by the
        // interval.
        co_await run.wait_for_end(kProgressInterval);
        if (writer.client_gone()) co_return;
    }
    // The final line repeats the last progress value. A run already done before the first pass
    // reports 0.0.
    if (run.outcome() == ProductionRun::Outcome::finished) {
        const std::string line = final_line(run.records(), percentage);
        co_await writer.write(line);
    } else if (run.outcome() == ProductionRun::Outcome::failed) {
        // The records come from the file, not the run, so a failed run still answers what the
        // worker wrote before failing.
        const bj::array records = co_await run_blocking(workers, [&file] { return read_records(file); });
        const std::string line = error_line(records, run.failure());
        co_await writer.write(line);
    }
}

}  // namespace

http::Response progress_stream(const Settings& settings, asio::thread_pool& workers, std::shared_ptr<ProductionRun> run) {
    auto owner = std::make_shared<RunOwner>();
    owner->run = std::move(run);
    return http::Response::stream(kProgressStreamType,
                                  [&settings, &workers, owner](http::BodyWriter& writer) -> asio::awaitable<void> {
                                      co_await write_progress(settings, workers, *owner->run, writer);
                                      // A client that left: the run ends with its worker before the stream does
                                      // (and its end tells the registry).
                                      if (!owner->run->done()) {
                                          owner->run->cancel();
                                          co_await owner->run->ended();
                                      }
                                  });
}

}  // namespace rigd::datasets
