/*
 * Talks to a child runtime process over a channel of JSON lines. Each request gets an id and a
 * listener, and read_messages routes every incoming object to the listener of its id until a final
 * message, one with "error" or "end": true, removes it. Writes queue in outbox_ and are sent by
 * one write coroutine at a time, so lines never interleave. The three coroutines started with the
 * process each hold the helper. When the channel closes, alive_ turns false and every open request
 * gets an error message, with the unload text if shutdown began the end.
 */
#include "runtime/helper_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "json/json_members.hpp"
#include "json/json_parse.hpp"

namespace rigd::runtime {
namespace asio = boost::asio;
namespace bj = boost::json;
using json::text_member;

namespace {

// A final message in the helper's own shape, so listeners treat a dead helper like a helper error.
bj::object error_message(long long id, const std::string& text) {
    return bj::object{{"id", id}, {"error", bj::object{{"kind", kHelperEndedKind}, {"text", text}}}};
}

// Any "error" member makes a message final, and so does "end" set to boolean true; "end": 1 or the
// text "true" do not.
bool is_final(const bj::object& message) {
    const bj::value* end = message.if_contains("end");
    return message.contains("error") || (end != nullptr && end->is_bool() && end->get_bool());
}

}  // namespace

std::optional<HelperError> error_of(const bj::object& message) {
    const bj::value* error = message.if_contains("error");
    if (error == nullptr) return std::nullopt;
    // A non-object error is kept whole, as its serialized JSON, under kind "RuntimeError".
    if (!error->is_object()) return HelperError{"RuntimeError", bj::serialize(*error)};
    return HelperError{text_member(error->get_object(), "kind"), text_member(error->get_object(), "text")};
}

std::pair<std::shared_ptr<HelperProcess>, boost::system::error_code> HelperProcess::start(
    asio::any_io_executor executor, Options options) {
    ProcessOptions process;
    process.argv = options.argv;
    process.env = options.env;
    process.message_channel = true;
    auto [child, error] = ChildProcess::start(executor, process);
    if (error) return {nullptr, error};
    std::shared_ptr<HelperProcess> helper(new HelperProcess(executor, std::move(options), std::move(child)));
    // The read loop starts only once the helper exists, so deliver always has its listener map.
    asio::co_spawn(executor, [helper]() { return helper->read_messages(); }, asio::detached);
    asio::co_spawn(executor, [helper]() { return helper->forward_output(false); }, asio::detached);
    asio::co_spawn(executor, [helper]() { return helper->forward_output(true); }, asio::detached);
    return {helper, {}};
}

HelperProcess::HelperProcess(asio::any_io_executor executor, Options options, std::unique_ptr<ChildProcess> child)
    : executor_(std::move(executor)), options_(std::move(options)), child_(std::move(child)) {}

HelperProcess::~HelperProcess() = default;  // the child's destructor kills whatever is left of its tree

long long HelperProcess::send(const std::string& op, bj::object fields, Listener listener) {
    // An id is taken even when the helper is dead, so ids never repeat over the helper's life.
    const long long id = next_id_++;
    if (!alive_) {
        // The listener runs later through post, never inside send, so send returns before any
        // listener runs, alive or not.
        asio::post(executor_, [listener = std::move(listener), id] {
            listener(error_message(id, "The model runtime is not running"));
        });
        return id;
    }
    // The listener is stored before the line is queued, so no reply can arrive without one.
    listeners_[id] = std::move(listener);
    // "id" and "op" overwrite caller fields of the same name.
    fields["id"] = id;
    fields["op"] = op;
    write(bj::serialize(fields));
    return id;
}

// No listener is stored, since no reply is expected; false means nothing was sent.
bool HelperProcess::notify(const std::string& op, bj::object fields) {
    if (!alive_) return false;
    fields["op"] = op;
    write(bj::serialize(fields));
    return true;
}

asio::awaitable<bj::object> HelperProcess::call(const std::string& op, const bj::object& fields) {
    struct Reply {
        explicit Reply(asio::any_io_executor executor) : ready(executor) {}
        asio::steady_timer ready;
        std::optional<bj::object> final_message;
    };
    auto reply = std::make_shared<Reply>(executor_);
    // The timer never expires on its own; the listener cancels it to wake the wait.
    reply->ready.expires_at(asio::steady_timer::time_point::max());
    send(op, fields, [reply](const bj::object& message) {
        // Pieces and other interim messages are ignored; only the final message ends the call.
        if (!is_final(message)) return;
        reply->final_message = message;
        reply->ready.cancel();
    });
    // Checking before each wait covers a reply that lands before the wait starts, and as_tuple
    // keeps the cancellation from throwing.
    while (!reply->final_message) {
        co_await reply->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return *reply->final_message;
}

void HelperProcess::write(std::string line) {
    outbox_.push_back(std::move(line));
    // Only the first line starts a writer; later lines are taken up by the running loop.
    if (writing_) return;
    writing_ = true;
    // The coroutine holds the helper, so queued lines are still written if every other owner lets
    // go.
    asio::co_spawn(executor_, [self = shared_from_this()]() { return self->write_queued(); }, asio::detached);
}

asio::awaitable<void> HelperProcess::write_queued() {
    while (!outbox_.empty()) {
        std::string line = std::move(outbox_.front());
        outbox_.erase(outbox_.begin());
        const bool written = co_await child_->write_message(std::move(line));
        if (!written) {
            outbox_.clear();  // the helper is gone; the read loop reports it
            break;
        }
    }
    writing_ = false;
}

asio::awaitable<void> HelperProcess::read_messages() {
    while (auto line = co_await child_->read_message()) {
        boost::system::error_code ec;
        bj::value parsed = json::parse(*line, ec);
        // Lines that are not JSON objects are logged, cut to 200 characters, and skipped; reading
        // goes on.
        if (ec || !parsed.is_object()) {
            diag::print("[" + options_.name + "] not a message: " + line->substr(0, 200));
            continue;
        }
        deliver(parsed.get_object());
    }
    // The channel closed: the helper ended, or is ending.
    alive_ = false;
    const int status = co_await child_->wait();
    // The text tells a requested unload from an unexpected end, and gives the exit status.
    fail_open_requests(shutting_down_ ? std::string(kUnloadedText)
                                      : "The model runtime ended unexpectedly (exit status " +
                                            std::to_string(status) + ")");
    // on_exit runs after the open requests have been failed.
    if (options_.on_exit) options_.on_exit(status);
}

void HelperProcess::deliver(const bj::object& message) {
    const bj::value* id = message.if_contains("id");
    // The id must be a JSON integer; 3.0 or "3" is dropped with a log line.
    if (id == nullptr || !id->is_int64()) {
        diag::print("[" + options_.name + "] a message without a request id");
        return;
    }
    const auto listener = listeners_.find(id->get_int64());
    if (listener == listeners_.end()) return;  // a request already answered (stopped and dropped)
    if (is_final(message)) {
        // The listener is moved out and erased before it runs, so it is called once and may send
        // without disturbing the map.
        const Listener last = std::move(listener->second);
        listeners_.erase(listener);
        last(message);
    } else {
        listener->second(message);
    }
}

void HelperProcess::fail_open_requests(const std::string& text) {
    std::map<long long, Listener> open;
    // Swapping empties listeners_ before any listener runs, so each open request is failed once
    // and new sends land in a fresh map.
    open.swap(listeners_);
    for (auto& [id, listener] : open) listener(error_message(id, text));
}

asio::awaitable<void> HelperProcess::forward_output(bool error_stream) {
    for (;;) {
        std::optional<std::string> line;
        if (error_stream) {
            line = co_await child_->read_stderr_line();
        } else {
            line = co_await child_->read_stdout_line();
        }
        if (!line) break;
        // Only one trailing newline is removed from each line.
        if (!line->empty() && line->back() == '\n') line->pop_back();
        diag::print("[" + options_.name + "] " + *line);
    }
}

asio::awaitable<void> HelperProcess::shutdown(std::chrono::milliseconds grace) {
    // Set before the unload notice, so the read loop reports the unload text.
    shutting_down_ = true;
    if (alive_) notify("unload", {});
    asio::steady_timer timer(executor_);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 20 ms until the grace ends; 10 seconds allows about 500 checks.
    while (!child_->has_exited() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Past the deadline, the whole process tree is killed.
    if (!child_->has_exited()) kill_proc_tree(child_->pid(), true);
    // The read loop sees the channel close and reports the end.
    while (alive_) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace rigd::runtime
