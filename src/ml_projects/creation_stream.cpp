#include "ml_projects/creation_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "ml_projects/project_creation.hpp"

namespace rigd::ml_projects {
namespace asio = boost::asio;

namespace {

// Events from the creation thread to the writing coroutine. The thread posts a wake-up to the loop after each
// event; the coroutine drains the queue and waits on the timer, both on the loop, so no wake-up is lost.
struct EventQueue {
    explicit EventQueue(asio::any_io_executor executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    std::mutex mutex;
    std::deque<std::string> events;  // guarded by mutex
    bool finished = false;           // guarded by mutex
    asio::steady_timer wake;         // loop only

};

void push(const std::shared_ptr<EventQueue>& queue, std::string event, bool last) {
    {
        std::lock_guard lock(queue->mutex);
        if (!last) queue->events.push_back(std::move(event));
        queue->finished = queue->finished || last;
    }
    asio::post(queue->wake.get_executor(), [queue] { queue->wake.cancel(); });
}

// One event; a text of several lines (the installer's output) becomes one "data: " line each, which a client
// joins back with line feeds, so a line break inside it cannot end the event early.
std::string sse_event(const std::string& text) {
    std::string piece = "data: ";
    for (const char c : text) {
        piece += c;
        if (c == '\n') piece += "data: ";
    }
    return piece + "\n\n";
}

}  // namespace

http::BodyProducer creation_stream(MlProjectsModule& module, ProjectInfo info) {
    return [&module, info = std::move(info)](http::BodyWriter& writer) -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto queue = std::make_shared<EventQueue>(executor);
        std::thread([&module, info, queue] {
            try {
                create_project(module, info, [&queue](std::string event) { push(queue, std::move(event), false); });
            } catch (...) {
            }
            push(queue, {}, true);
        }).detach();
        bool client_there = true;
        for (;;) {
            std::deque<std::string> ready;
            bool finished = false;
            {
                std::lock_guard lock(queue->mutex);
                ready.swap(queue->events);
                finished = queue->finished;
            }
            for (const std::string& event : ready) {
                if (!client_there) continue;
                const std::string piece = sse_event(event);
                const bool written = co_await writer.write(piece);
                client_there = written;
            }
            if (!ready.empty()) continue;  // more may have come while writing
            if (finished) break;
            queue->wake.expires_at(asio::steady_timer::time_point::max());
            co_await queue->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    };
}

}  // namespace rigd::ml_projects
