#pragma once
// One Python helper process holding a model runtime, and the requests it serves. Messages go both ways as one
// JSON object per line on a pipe pair of their own (the libraries print to standard output and error, which go
// to the service's diagnostics): {"id": n, "op": ..., ...} to the helper; {"id": n, "piece": text},
// {"id": n, "end": true, ...} or {"id": n, "error": {"kind": ..., "text": ...}} back. Several requests may be
// open at once; each message reaches the listener of its id, in the order the helper wrote them.
//
// A helper that ends while requests are open is noticed at once (its channel closes): every open request gets
// one error message, and the exit callback runs. Used on the event loop only; shared_ptr so the read loop can
// keep it alive while it reads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.hpp"

namespace rigd::runtime {

// The kind named in the error message of requests open when their helper ended.
inline constexpr const char* kHelperEndedKind = "RuntimeError";
// Their text when shutdown ended it; a helper that ends by itself names its exit status instead.
inline constexpr const char* kUnloadedText = "The model was unloaded";

// What a final "error" message says.
struct HelperError {
    std::string kind;
    std::string text;
};
// The error a message carries; absent for pieces and "end".
std::optional<HelperError> error_of(const boost::json::object& message);

class HelperProcess : public std::enable_shared_from_this<HelperProcess> {
public:
    struct Options {
        std::string name;                    // for the diagnostics: "[<name>] <line>"
        std::vector<std::string> argv;       // the interpreter and its arguments
        std::vector<std::pair<std::string, std::string>> env;
        std::function<void(int status)> on_exit;  // after the open requests got their error
    };
    // Every message of one request, the last being the one with "end" or "error".
    using Listener = std::function<void(const boost::json::object& message)>;

    // Starts the helper and its read loops; an error when it cannot be started.
    static std::pair<std::shared_ptr<HelperProcess>, boost::system::error_code> start(
        boost::asio::any_io_executor executor, Options options);
    ~HelperProcess();

    // Sends {"id": <new id>, "op": op, ...fields} and answers the id; the listener gets the request's messages.
    // When the helper is gone the listener gets the error at once (posted, not called from here).
    long long send(const std::string& op, boost::json::object fields, Listener listener);
    // Sends a message that opens no request (a stop naming another request's id); false when the helper is gone.
    bool notify(const std::string& op, boost::json::object fields);
    // A request and its final message: "end" or "error". Pass named values: GCC 12 may destroy a temporary
    // argument of a co_await expression twice.
    boost::asio::awaitable<boost::json::object> call(const std::string& op, const boost::json::object& fields);

    bool alive() const { return alive_; }
    pid_t pid() const { return child_->pid(); }
    // Ends the helper: closes its channel, waits up to `grace` for it to exit, then kills its process tree.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

private:
    HelperProcess(boost::asio::any_io_executor executor, Options options, std::unique_ptr<ChildProcess> child);
    boost::asio::awaitable<void> read_messages();
    boost::asio::awaitable<void> forward_output(bool error_stream);
    void write(std::string line);
    boost::asio::awaitable<void> write_queued();
    void deliver(const boost::json::object& message);
    void fail_open_requests(const std::string& text);

    boost::asio::any_io_executor executor_;
    Options options_;
    std::unique_ptr<ChildProcess> child_;
    bool alive_ = true;
    bool shutting_down_ = false;
    long long next_id_ = 1;
    std::map<long long, Listener> listeners_;
    std::vector<std::string> outbox_;  // written in order by one writer at a time
    bool writing_ = false;
};

}  // namespace rigd::runtime
