/*
 * Takes the one-run claim for a start request, retrying every 50 ms while no registry reports a
 * run going, and refuses with a 409 otherwise.
 */
#include "finetune/run_start.hpp"

#include <boost/asio.hpp>

#include "common/registries.hpp"
#include "http/http_error.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<TrainingRunClaim>> claim_run_for_start() {
    auto claim = std::make_shared<TrainingRunClaim>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // 200 tries of 50 ms make the 10 s wait; a registry reporting a run ends the wait at once.
    for (int tries = 0; tries < 200 && !*claim; ++tries) {
        if (TrainingStateManager::get_training_running() || LMMTrainingStateManager::get_training_running()) break;
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        *claim = TrainingRunClaim();
    }
    if (!*claim) throw http::HttpError(409, kRunGoing);
    co_return claim;
}

}  // namespace rigd::finetune
