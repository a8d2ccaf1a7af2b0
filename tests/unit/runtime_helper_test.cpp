/*
 * Tests HelperProcess against a Python echo helper that runs as a child process. Each test runs a
 * coroutine through test_support::run_to_completion and starts the helper, checking its error
 * before using the pointer. Requests go out either through call, which awaits one final object, or
 * through send, which streams every message into a listener. The test coroutine polls the shared
 * Received state with until. The cases cover two streams at once, a stop notification aimed at one
 * request id, handler errors, a helper that exits mid-stream, and shutdown of a helper that never
 * reads its channel.
 */
#include "runtime/helper_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace rigd::runtime {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The echo helper of the fixtures, on the real channel module of the runtime package.
HelperProcess::Options echo_helper(std::function<void(int)> on_exit = nullptr) {
    // The fixture script and the runtime package it imports are both found under this source root,
    // so the test does not depend on the working directory.
    const std::string source = RIGD_SOURCE_DIR;
    // The -u flag makes Python write unbuffered, so each piece reaches the channel when the script
    // writes it. PYTHONPATH lets the script import the runtime's channel module.
    return HelperProcess::Options{
        .name = "echo",
        .argv = {"python3", "-u", source + "/tests/unit/fixtures/echo_helper.py"},
        .env = {{"PYTHONPATH", source + "/src/lib/runtime"}},
        .on_exit = std::move(on_exit),
    };
}

// What one request received, and whether its last message came.
struct Received {
    // Text fragments in arrival order.
    std::vector<std::string> pieces;
    // Empty until a message without a piece member arrives. The wait conditions poll it to see
    // that the request ended.
    std::optional<bj::object> final_message;
};

// Builds a listener that sorts each message: one with a piece member adds a fragment, and any
// other is stored as the last message. The shared_ptr keeps the Received alive for as long as any
// copy of the listener exists.
HelperProcess::Listener collect(std::shared_ptr<Received> into) {
    return [into](const bj::object& message) {
        if (const bj::value* piece = message.if_contains("piece")) {
            into->pieces.emplace_back(piece->as_string());
        } else {
            into->final_message = message;
        }
    };
}

// Conditions are passed as named lambdas: GCC 12 mishandles temporaries inside a co_await expression.
template <class Condition>
asio::awaitable<void> until(const Condition& done, std::chrono::milliseconds limit = 10s) {
    // Checks done every 5 ms on a timer of the coroutine's own executor, so the helper's reads
    // keep running between checks. At the deadline it returns without failing, and the test's
    // following EXPECTs report the timeout.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

TEST(HelperProcess, RequestsStreamSideBySideStopAndFailOnTheirOwn) {
    test_support::run_to_completion([]() -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // start returns the helper and an error together. If there is an error the pointer is not
        // used, hence the co_return.
        auto [helper, error] = HelperProcess::start(executor, echo_helper());
        EXPECT_FALSE(error);
        if (error) co_return;

        // The method name and arguments are named locals rather than temporaries inside the
        // co_await, for the same compiler reason given above for until.
        const std::string load = "load";
        const bj::object nothing;
        const bj::object loaded = co_await helper->call(load, nothing);
        EXPECT_EQ(loaded.at("message"), "Load model success!");

        // Two generations at once: each request gets its own pieces, in order.
        auto first = std::make_shared<Received>();
        auto second = std::make_shared<Received>();
        // Both sends are issued before anything is awaited, so the helper has the two requests
        // open at the same time.
        helper->send("generate", {{"text", "one two three four"}, {"delay", 0.02}}, collect(first));
        helper->send("generate", {{"text", "alpha beta gamma"}, {"delay", 0.02}}, collect(second));
        const auto both_ended = [&] { return first->final_message && second->final_message; };
        co_await until(both_ended);
        EXPECT_EQ(first->pieces, (std::vector<std::string>{"one", "two", "three", "four"}));
        EXPECT_EQ(second->pieces, (std::vector<std::string>{"alpha", "beta", "gamma"}));

        // A stop names another request; that request ends early, and only it.
        auto long_one = std::make_shared<Received>();
        // send returns the request id, and the stop notification names that id as its target.
        const long long id = helper->send(
            "generate", {{"text", "a b c d e f g h i j k l m n o p q r s t"}, {"delay", 0.05}}, collect(long_one));
        const auto first_piece_came = [&] { return !long_one->pieces.empty(); };
        co_await until(first_piece_came);
        // notify returns true here while the helper is alive. The dead-helper test below expects
        // false.
        EXPECT_TRUE(helper->notify("stop", {{"target", id}}));
        const auto long_one_ended = [&] { return long_one->final_message.has_value(); };
        co_await until(long_one_ended);
        // The text has 20 words, so fewer than 20 pieces shows the stream was cut short. The exact
        // count depends on timing.
        EXPECT_LT(long_one->pieces.size(), 20u);
        EXPECT_EQ(long_one->final_message->at("stopped"), true);

        // A handler's exception is that request's error, named after its class; the helper goes on.
        const std::string fail = "fail";
        const bj::object failed = co_await helper->call(fail, nothing);
        EXPECT_EQ(failed.at("error").at("kind"), "MemoryError");
        EXPECT_EQ(failed.at("error").at("text"), "no room for the model");
        const std::string dance = "dance";
        const bj::object unknown = co_await helper->call(dance, nothing);
        EXPECT_EQ(unknown.at("error").at("kind"), "ValueError");
        // Both error answers left the helper process running.
        EXPECT_TRUE(helper->alive());

        co_await helper->shutdown(5s);
        EXPECT_FALSE(helper->alive());
    }());
}

TEST(HelperProcess, AHelperThatDiesEndsItsOpenRequestsAtOnce) {
    test_support::run_to_completion([]() -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::optional<int> exit_status;
        // on_exit receives the exit status. Capturing exit_status by reference works because the
        // coroutine finishes before the test body returns.
        auto [helper, error] = HelperProcess::start(executor, echo_helper([&](int status) { exit_status = status; }));
        EXPECT_FALSE(error);
        if (error) co_return;

        auto streaming = std::make_shared<Received>();
        helper->send("generate", {{"text", "x x x x x x x x x x x x x x x x x x x x x x x x"}, {"delay", 0.1}},
                     collect(streaming));
        const auto streaming_started = [&] { return !streaming->pieces.empty(); };
        co_await until(streaming_started);
        const std::string crash = "crash";
        const bj::object nothing;
        // The crash call is answered with kHelperEndedKind, the same kind every later call gets
        // once the helper is gone.
        const bj::object crashed = co_await helper->call(crash, nothing);
        EXPECT_EQ(crashed.at("error").at("kind"), kHelperEndedKind);
        // The streaming request's end and the exit callback are separate events, so the wait
        // covers both.
        const auto all_reported = [&] { return streaming->final_message.has_value() && exit_status.has_value(); };
        co_await until(all_reported);
        EXPECT_TRUE(streaming->final_message.has_value());
        // Avoids dereferencing the empty optional if the wait timed out.
        if (!streaming->final_message) co_return;
        EXPECT_EQ(streaming->final_message->at("error").at("text"),
                  "The model runtime ended unexpectedly (exit status 3)");
        EXPECT_EQ(exit_status, 3);
        EXPECT_FALSE(helper->alive());

        // Later requests are answered at once with the same kind of error.
        const std::string generate = "generate";
        const bj::object too_late{{"text", "too late"}};
        const bj::object late = co_await helper->call(generate, too_late);
        EXPECT_EQ(late.at("error").at("kind"), kHelperEndedKind);
        // Once the helper is dead, notify reports false.
        EXPECT_FALSE(helper->notify("stop", {{"target", 1}}));
    }());
}

TEST(HelperProcess, ShutdownEndsAHelperThatDoesNotListen) {
    test_support::run_to_completion([]() -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        HelperProcess::Options options = echo_helper();
        // A helper that never reads its channel: only the kill ends it.
        options.argv = {"python3", "-c", "import time; time.sleep(60)"};
        auto [helper, error] = HelperProcess::start(executor, options);
        EXPECT_FALSE(error);
        if (error) co_return;
        // The pid is read before shutdown so the process can still be probed after the helper
        // reports it dead.
        const pid_t pid = helper->pid();
        std::string open_request_error;
        // The sleeping script never answers, so this request is still open when shutdown runs and
        // must be ended by it.
        helper->send("generate", {}, [&open_request_error](const bj::object& message) {
            open_request_error = bj::value_to<std::string>(message.at("error").at("text"));
        });
        const auto started = std::chrono::steady_clock::now();
        co_await helper->shutdown(200ms);
        // This is far below the script's 60 s sleep, which shows shutdown stopped waiting after
        // its 200 ms limit and ended the process itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(helper->alive());
        EXPECT_EQ(open_request_error, kUnloadedText);
        // Signal 0 sends nothing and only checks whether the pid still exists.
        EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
    }());
}

}  // namespace
}  // namespace rigd::runtime
