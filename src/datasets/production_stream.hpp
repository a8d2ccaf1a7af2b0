#pragma once
// The answer of a start request: the run's progress every half second, read from its dataset file, then the final
// line with the records or the error line. When the stream ends early (the client went away, or the answer was
// never sent) the run is cancelled and its worker killed.

#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "common/settings.hpp"
#include "datasets/production_run.hpp"
#include "http/response.hpp"

namespace rigd::datasets {

http::Response progress_stream(const Settings& settings, boost::asio::thread_pool& workers,
                               std::shared_ptr<ProductionRun> run);

}  // namespace rigd::datasets
