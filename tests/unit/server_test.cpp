/*
 * Exercises the HTTP server end to end over loopback sockets: keep-alive, closing, HEAD, chunked
 * streaming, producers that outlive their client, file answers with a content length, limits that
 * refuse requests with JSON errors, stalled requests, and WebSocket paths backed by a connection
 * manager. The server runs `io_` on its own thread, while client coroutines run on `client_io_`,
 * which the test thread drives through `run_client`. `TestApp`'s routes use `Gate` objects to
 * pause a producer on the server loop until the client side opens the gate. Promises carry what a
 * producer saw back to the test thread. Each test calls `start` with chosen `ServerLimits`, writes
 * raw request bytes and checks the raw or parsed replies.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/websocket_manager.hpp"
#include "http/file_body.hpp"
#include "http/router.hpp"
#include "test_support.hpp"

namespace rigd::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::TempDir;

// Only against hangs: every wait in these tests ends far sooner when the server behaves.
constexpr auto kGuard = std::chrono::seconds(30);

// Lets a coroutine on the server's loop wait until the test, on the client side, has seen what it needs.
class Gate {
public:
    // The timer expires at `time_point::max`, so `async_wait` only finishes when `cancel` is
    // called. Each cancel wakes the waiter, which then checks `open_`.
    explicit Gate(asio::any_io_executor loop) : timer_(loop, asio::steady_timer::time_point::max()) {}

    // If the gate is already open, this returns without waiting. `as_tuple` turns the
    // `operation_aborted` from `cancel` into a value instead of an exception, and any wake while
    // `open_` is still false just waits again.
    asio::awaitable<void> wait() {
        while (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // From any thread.
    void open() {
        // Posting to the timer's executor runs the flag write and the cancel on the loop thread,
        // the only thread that reads `open_`. An `open` that arrives before `wait` starts is not
        // lost, because `wait` checks the flag first.
        asio::post(timer_.get_executor(), [this] {
            open_ = true;
            timer_.cancel();
        });
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;  // touched on the loop only
};

// What a producer saw after its client went away.
struct StreamOutcome {
    // Set once a `write` call has returned false.
    bool write_refused = false;
    // Holds the value of `client_gone()` read after the producer stopped.
    bool client_gone = false;
};

// Routes and WebSocket paths whose behaviour the tests steer and observe.
class TestApp final : public Application {
public:
    // The gates and the manager are bound to the loop's executor, so their timers and sends run on
    // the server thread. All routes are mounted once, here.
    explicit TestApp(asio::io_context& loop)
        : piece_one_read(loop.get_executor()),
          piece_two_read(loop.get_executor()),
          client_closed(loop.get_executor()),
          manager(loop.get_executor()) {
        RouteGroup group("test", "Test");
        group.get("/hello", sync_handler([](Request&) { return Response::text("hello"); }));
        group.post("/echo", sync_handler([](Request& request) { return Response::text(request.body); }));
        // The gates make piece-2 exist only after the client has opened `piece_one_read`, and
        // piece-3 only after `piece_two_read`.
        group.get("/pieces", sync_handler([this](Request&) {
            return Response::stream("text/plain", [this](BodyWriter& writer) -> asio::awaitable<void> {
                co_await writer.write("piece-1;");
                co_await piece_one_read.wait();
                co_await writer.write("piece-2;");
                co_await piece_two_read.wait();
                co_await writer.write("piece-3;");
            });
        }));
        // Keeps writing once the client has closed, as a log follower would, until write() says stop.
        group.get("/until-gone", sync_handler([this](Request&) {
            return Response::stream("text/plain", [this](BodyWriter& writer) -> asio::awaitable<void> {
                co_await writer.write("first;");
                co_await client_closed.wait();
                StreamOutcome outcome;
                // The cap of 100000 writes of 1 KiB (about 100 MiB) ends the loop even if `write`
                // never refuses. Otherwise the loop stops at the first write that returns false.
                for (int i = 0; i < 100000 && !outcome.write_refused; ++i) {
                    outcome.write_refused = !co_await writer.write(std::string(1024, 'x'));
                }
                outcome.client_gone = writer.client_gone();
                // Called on the loop thread. A promise can be set only once, so each test can
                // complete one of these streams.
                stream_outcome.set_value(outcome);
            });
        }));
        // Waits for work without writing and asks client_gone() now and then, as a producer waiting on a job does.
        group.get("/watch-gone", sync_handler([this](Request&) {
            return Response::stream("text/plain", [this](BodyWriter& writer) -> asio::awaitable<void> {
                co_await writer.write("first;");
                // The timer runs on the producer's own executor and polls `client_gone()` every 10
                // ms until `kGuard` runs out.
                asio::steady_timer tick(co_await asio::this_coro::executor);
                const auto give_up = std::chrono::steady_clock::now() + kGuard;
                while (!writer.client_gone() && std::chrono::steady_clock::now() < give_up) {
                    tick.expires_after(10ms);
                    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                StreamOutcome outcome;
                outcome.client_gone = writer.client_gone();
                stream_outcome.set_value(outcome);
            });
        }));
        group.get("/file", sync_handler([this](Request& request) {
            // `offset` defaults to 0 when the query lacks it; both values are parsed as decimal
            // with `stoull`. For example, `?offset=1000&length=5000` asks for the bytes [1000,
            // 6000).
            const std::uint64_t offset = std::stoull(std::string(request.query_param("offset").value_or("0")));
            const std::uint64_t length = std::stoull(std::string(*request.query_param("length")));
            return file_response(file, offset, length, "application/octet-stream").value();
        }));
        // Announces more than it writes.
        group.get("/short", sync_handler([](Request&) {
            // It announces 10 bytes but the producer writes only 5. The matching test expects the
            // client to see `partial_message` once the server closes.
            Response response;
            response.content_length = 10;
            response.producer = [](BodyWriter& writer) -> asio::awaitable<void> { co_await writer.write("12345"); };
            return response;
        }));
        router_.mount(std::move(group));
    }

    // It returns the router's awaitable without `co_await`, so this function is not itself a
    // coroutine.
    asio::awaitable<Response> handle(Request& request) override { return router_.dispatch(request); }

    // Only these three paths pass the upgrade. Any other path is refused at the handshake, with
    // status 404 as the echo test expects.
    bool accepts_websocket(const Request& request) const override {
        return request.path == "/echo" || request.path == "/ws" || request.path == "/ws-stay";
    }

    asio::awaitable<void> serve_websocket(std::shared_ptr<WebSocketConnection> connection,
                                          Request& request) override {
        // `receive` yields an empty value once the connection ends, which stops the loop. Until
        // then, each message is sent straight back.
        if (request.path == "/echo") {
            while (auto message = co_await connection->receive()) connection->send(*message);
            co_return;
        }
        // "/ws" registers for the life of the connection; "/ws-stay" never unregisters, leaving the manager to
        // notice the closed connection.
        const std::string id = manager.connect(connection);
        connection->send("registered");
        // This drains messages until the connection ends; their content is ignored.
        while (co_await connection->receive()) {
        }
        if (request.path == "/ws") manager.disconnect(id);
        // `ended_` is shared with `wait_ended`, which runs on the test thread, so both sides take
        // `mutex_`.
        std::lock_guard lock(mutex_);
        ++ended_;
        ended_changed_.notify_all();
    }

    // Waits until `count` registered WebSocket handlers have ended.
    bool wait_ended(int count) {
        std::unique_lock lock(mutex_);
        // The predicate form copes with spurious wakeups. It returns false if `count` is not
        // reached within `kGuard`.
        return ended_changed_.wait_for(lock, kGuard, [&] { return ended_ >= count; });
    }

    // These members are public so tests can open gates, take the promise's future and set the file
    // path directly.
    Gate piece_one_read;
    Gate piece_two_read;
    Gate client_closed;
    std::promise<StreamOutcome> stream_outcome;
    // The test sets this before `start()` so the `/file` route reads it.
    std::filesystem::path file;
    dashboard::WebSocketManager manager;

private:
    Router router_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    int ended_ = 0;
};

using Answer = bhttp::response<bhttp::string_body>;

std::string get(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// Content-Length comes from the body's size; for example, "abc" gives "Content-Length: 3".
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// `text` is taken by value, so the buffer stays alive while the write is suspended.
asio::awaitable<void> send(tcp::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

// The caller keeps the buffer across answers on one connection. A read may pull in bytes past this
// answer's end, and those belong to the next answer.
asio::awaitable<Answer> read_answer(tcp::socket& socket, beast::flat_buffer& buffer) {
    Answer answer;
    co_await bhttp::async_read(socket, buffer, answer, asio::use_awaitable);
    co_return answer;
}

// Everything the server still sends until it closes the connection, and how the connection ended.
struct Rest {
    std::string data;
    boost::system::error_code end;
};

// Errors come back as values through `as_tuple`, so eof or reset ends the loop instead of
// throwing. The bytes from each read are appended before its error is checked.
asio::awaitable<Rest> read_until_closed(tcp::socket& socket) {
    Rest rest;
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        rest.data.append(chunk, n);
        if (ec) {
            rest.end = ec;
            co_return rest;
        }
    }
}

// A reset counts as closed too, because a close with unread data on either side can surface as a
// reset instead of eof.
bool is_closed(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// A complete answer from raw bytes as received.
std::optional<Answer> parse_answer(const std::string& raw) {
    // `eager` makes the parser take body bytes in the same `put` calls. `put` returns the bytes it
    // consumed, and 0 means it needs more than `raw` holds, which yields `nullopt`. Bytes after
    // the first complete answer are ignored.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    std::size_t used = 0;
    while (!parser.is_done() && used < raw.size()) {
        boost::system::error_code ec;
        const std::size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
        if (ec || n == 0) return std::nullopt;
        used += n;
    }
    if (!parser.is_done()) return std::nullopt;
    return parser.release();
}

class ServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. `listen` returns an error code that is false on
    // success, and a failing `ASSERT` returns from `start` before the loop thread exists.
    void start(ServerLimits limits = {}) {
        server_ = std::make_unique<Server>(io_, app_, limits);
        ASSERT_FALSE(server_->listen("127.0.0.1", 0));
        ASSERT_NE(server_->port(), 0);
        server_->start();
        loop_thread_ = std::thread([this] { io_.run(); });
    }

    // `stop` makes `run` return even while connections are open, so `join` cannot hang on them.
    void TearDown() override {
        io_.stop();
        if (loop_thread_.joinable()) loop_thread_.join();
    }

    // Runs client-side work on the test's thread; the server answers on its own.
    template <class T>
    T run_client(asio::awaitable<T> task) {
        // `restart` is needed because an earlier `run_client` can leave `client_io_` stopped once
        // it runs out of work. `run_one_for` returns at least every 100 ms, so the deadline is
        // checked.
        auto result = asio::co_spawn(client_io_, std::move(task), asio::use_future);
        client_io_.restart();
        const auto give_up = std::chrono::steady_clock::now() + kGuard;
        while (result.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("client side did not finish");
            client_io_.run_one_for(100ms);
        }
        // `get` rethrows any exception from the client coroutine, including failed asserts inside
        // it that threw.
        return result.get();
    }

    // `no_delay` sends each small request at once, so tests that time or split requests see them
    // arrive as written.
    asio::awaitable<tcp::socket> connect() {
        tcp::socket socket(client_io_);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server_->port()}, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_return socket;
    }

    asio::awaitable<websocket::stream<tcp::socket>> open_websocket(std::string path) {
        // The handshake throws if the server refuses the upgrade.
        websocket::stream<tcp::socket> ws(co_await connect());
        co_await ws.async_handshake("127.0.0.1", path, asio::use_awaitable);
        co_return ws;
    }

    // Opens a WebSocket on a path that registers with the manager, once the registration is done.
    asio::awaitable<websocket::stream<tcp::socket>> open_registered(std::string path) {
        // Reading "registered" first means the manager already counts this connection when the
        // caller resumes.
        auto ws = co_await open_websocket(path);
        EXPECT_EQ(co_await read_text(ws), "registered");
        co_return ws;
    }

    static asio::awaitable<std::string> read_text(websocket::stream<tcp::socket>& ws) {
        // A fresh buffer per call, so each call returns exactly one whole message.
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        co_return beast::buffers_to_string(buffer.data());
    }

    // Asked on the loop, the only thread allowed to.
    std::size_t connection_count() {
        // The lambda runs on the loop thread, and the future carries the count back to the test
        // thread.
        std::promise<std::size_t> count;
        asio::post(io_, [&] { count.set_value(app_.manager.connection_count()); });
        auto future = count.get_future();
        if (future.wait_for(kGuard) != std::future_status::ready) throw std::runtime_error("loop did not answer");
        return future.get();
    }

    asio::io_context io_;  // declared first: everything below holds sockets or timers bound to it
    TestApp app_{io_};
    std::unique_ptr<Server> server_;
    std::thread loop_thread_;
    asio::io_context client_io_;
};

// The same buffer is reused for both answers. An HTTP/1.1 request without `Connection: close`
// should keep the connection open for the second request.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    const auto [first, second] = run_client([&]() -> asio::awaitable<std::pair<Answer, Answer>> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, get("/hello"));
        Answer first = co_await read_answer(socket, buffer);
        co_await send(socket, post("/echo", "same connection"));
        Answer second = co_await read_answer(socket, buffer);
        co_return std::pair{std::move(first), std::move(second)};
    }());
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(first.body(), "hello");
    EXPECT_TRUE(first.keep_alive());
    EXPECT_EQ(second.result_int(), 200);
    EXPECT_EQ(second.body(), "same connection");
}

TEST_F(ServerTest, ClosesWhenTheClientAsks) {
    start();
    // Each case must make the server answer and then close. The reply is parsed from raw bytes
    // because the connection ends after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Connection: close", get("/hello", "Connection: close\r\n")},
        {"HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const Rest rest = run_client([&]() -> asio::awaitable<Rest> {
            auto socket = co_await connect();
            co_await send(socket, request);
            co_return co_await read_until_closed(socket);
        }());
        EXPECT_TRUE(is_closed(rest.end)) << rest.end.message();
        const auto answer = parse_answer(rest.data);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), "hello");
        EXPECT_FALSE(answer->keep_alive());
    }
}

// An answer to HEAD has no body whatever its status; bytes after its headers would be read as the next answer.
TEST_F(ServerTest, HeadAnswerCarriesNoBody) {
    start();
    const Answer after = run_client([&]() -> asio::awaitable<Answer> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, "HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // `skip(true)` tells the parser that no body follows the headers. Any body bytes the
        // server did send would then break the parse of the next answer from the same buffer.
        bhttp::response_parser<bhttp::empty_body> head;
        head.skip(true);  // as any client that sent HEAD reads the answer
        co_await bhttp::async_read(socket, buffer, head, asio::use_awaitable);
        co_await send(socket, get("/hello"));
        Answer answer;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, answer, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        co_return answer;
    }());
    EXPECT_EQ(after.body(), "hello");
}

TEST_F(ServerTest, ChunkedPiecesReachTheClientOneByOne) {
    start();
    // The producer makes each next piece only after the client has read the previous one, so a server that
    // held pieces back would never finish.
    const std::string raw = run_client([&]() -> asio::awaitable<std::string> {
        auto socket = co_await connect();
        co_await send(socket, get("/pieces"));
        std::string received;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "piece-1;", asio::use_awaitable);
        app_.piece_one_read.open();
        co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "piece-2;", asio::use_awaitable);
        app_.piece_two_read.open();
        // "\r\n0\r\n\r\n" is the end of the last data chunk followed by the zero-size chunk that
        // ends a chunked body.
        co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n0\r\n\r\n",
                                        asio::use_awaitable);
        co_return received;
    }());
    const auto answer = parse_answer(raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_TRUE(answer->chunked());
    EXPECT_EQ((*answer)[bhttp::field::content_type], "text/plain");
    EXPECT_EQ(answer->body(), "piece-1;piece-2;piece-3;");
}

TEST_F(ServerTest, ProducerStopsWritingOnceTheClientHasGone) {
    start();
    // The future is taken before the request so the test thread can wait on the producer's result.
    auto outcome = app_.stream_outcome.get_future();
    run_client([&]() -> asio::awaitable<void> {
        auto socket = co_await connect();
        co_await send(socket, get("/until-gone"));
        std::string received;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "first;", asio::use_awaitable);
        // The client closes after reading the first piece. The gate is opened only after
        // `run_client` returns, so the producer starts its writes on a socket whose peer is
        // already gone.
        socket.close();
    }());
    app_.client_closed.open();
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready) << "the producer kept writing";
    const StreamOutcome result = outcome.get();
    EXPECT_TRUE(result.write_refused);
    EXPECT_TRUE(result.client_gone);

    // The server goes on serving.
    const Answer after = run_client([&]() -> asio::awaitable<Answer> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, get("/hello"));
        co_return co_await read_answer(socket, buffer);
    }());
    EXPECT_EQ(after.body(), "hello");
}

TEST_F(ServerTest, ClientGoneIsNoticedWithoutWriting) {
    start();
    auto outcome = app_.stream_outcome.get_future();
    // Here no gate is involved: the producer only polls `client_gone()`, so nothing is written
    // after "first;".
    run_client([&]() -> asio::awaitable<void> {
        auto socket = co_await connect();
        co_await send(socket, get("/watch-gone"));
        std::string received;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "first;", asio::use_awaitable);
        socket.close();
    }());
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(outcome.get().client_gone);
}

TEST_F(ServerTest, ContentLengthAnswerFromAFile) {
    TempDir dir;
    std::string content;
    // This appends "0,1,2,..." until the content passes 600 KiB. The exact size is known only
    // afterwards, so the full `length` comes from `content.size()`.
    for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
    // This must be set before `start()`, because the loop thread reads `app_.file` once requests
    // arrive.
    app_.file = dir.write("weights.bin", content);
    start();
    const std::string whole = std::to_string(content.size());
    const auto [full, part, hello] = run_client([&]() -> asio::awaitable<std::tuple<Answer, Answer, Answer>> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, get("/file?length=" + whole));
        Answer full = co_await read_answer(socket, buffer);
        co_await send(socket, get("/file?offset=1000&length=5000"));
        Answer part = co_await read_answer(socket, buffer);
        // The connection stays usable after a producer's answer.
        co_await send(socket, get("/hello"));
        Answer hello = co_await read_answer(socket, buffer);
        co_return std::tuple{std::move(full), std::move(part), std::move(hello)};
    }());
    EXPECT_FALSE(full.chunked());
    EXPECT_EQ(full[bhttp::field::content_length], whole);
    EXPECT_EQ(full[bhttp::field::content_type], "application/octet-stream");
    // `EXPECT_TRUE` on `==` avoids printing over 600 KiB on failure; only the size is shown.
    EXPECT_TRUE(full.body() == content) << "body of " << full.body().size() << " bytes differs";
    EXPECT_EQ(part[bhttp::field::content_length], "5000");
    EXPECT_EQ(part.body(), content.substr(1000, 5000));
    EXPECT_EQ(hello.body(), "hello");
}

TEST_F(ServerTest, ShortContentLengthAnswerClosesTheConnection) {
    start();
    // `as_tuple` returns the read's error instead of throwing, so the test can compare it.
    const auto ec = run_client([&]() -> asio::awaitable<boost::system::error_code> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, get("/short"));
        Answer answer;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, answer, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }());
    // `partial_message` means the stream ended before the 10 announced bytes arrived, since only 5
    // were written.
    EXPECT_EQ(ec, bhttp::error::partial_message) << ec.message();
}

struct RefusedCase {
    std::string name;
    std::string request;
    int status;
    std::string body;
};

// Every refusal must close the connection and carry exactly one parsable answer with the given
// status, the exact JSON body and an `application/json` type.
void expect_refused(const RefusedCase& c, const Rest& rest) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_closed(rest.end)) << rest.end.message();
    const auto answer = parse_answer(rest.data);
    ASSERT_TRUE(answer) << "no answer in: " << rest.data;
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ(answer->body(), c.body);
    EXPECT_EQ((*answer)[bhttp::field::content_type], "application/json");
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
    ServerLimits limits;
    // The limit is inclusive: the `at_limit` request of exactly 1024 bytes below must still pass.
    // The chunk size "800" is hexadecimal for 2048 bytes.
    limits.max_body_bytes = 1024;
    start(limits);
    const std::string too_large = R"({"detail":"Request body too large"})";
    const std::vector<RefusedCase> cases = {
        {"announced, not yet sent",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n", 413, too_large},
        {"sent with the headers", post("/echo", std::string(4096, 'b')), 413, too_large},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                        std::string(2048, 'c') + "\r\n0\r\n\r\n",
         413, too_large},
    };
    for (const auto& c : cases) {
        const Rest rest = run_client([&]() -> asio::awaitable<Rest> {
            auto socket = co_await connect();
            co_await send(socket, c.request);
            co_return co_await read_until_closed(socket);
        }());
        expect_refused(c, rest);
    }

    const Answer at_limit = run_client([&]() -> asio::awaitable<Answer> {
        auto socket = co_await connect();
        beast::flat_buffer buffer;
        co_await send(socket, post("/echo", std::string(1024, 'a')));
        co_return co_await read_answer(socket, buffer);
    }());
    EXPECT_EQ(at_limit.result_int(), 200);
    EXPECT_EQ(at_limit.body(), std::string(1024, 'a'));
}

TEST_F(ServerTest, HeadersOverTheLimitAre431) {
    ServerLimits limits;
    limits.max_header_bytes = 1024;
    start(limits);
    // The single header holds over 4096 bytes, far above the 1024-byte limit, so the server should
    // answer 431 without reading further.
    const RefusedCase c{"long header", get("/hello", "X-Filler: " + std::string(4096, 'h') + "\r\n"), 431,
                        R"({"detail":"Request headers too large"})"};
    const Rest rest = run_client([&]() -> asio::awaitable<Rest> {
        auto socket = co_await connect();
        co_await send(socket, c.request);
        co_return co_await read_until_closed(socket);
    }());
    expect_refused(c, rest);
}

TEST_F(ServerTest, MalformedRequestIs400) {
    start();
    const std::string bad = R"({"detail":"Bad Request"})";
    const std::vector<RefusedCase> cases = {
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, bad},
        {"header without colon", "GET /hello HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, bad},
        {"bad content length", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\n", 400, bad},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         bad},
        // Codings the server does not understand: the body's end is unknown, so what follows must not be
        // taken for a next request.
        {"unknown coding", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + get("/hello"),
         400, bad},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
                                 get("/hello"),
         400, bad},
        {"two codings in two fields",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400, bad},
    };
    for (const auto& c : cases) {
        const Rest rest = run_client([&]() -> asio::awaitable<Rest> {
            auto socket = co_await connect();
            co_await send(socket, c.request);
            co_return co_await read_until_closed(socket);
        }());
        expect_refused(c, rest);
    }
}

TEST_F(ServerTest, StalledRequestIsDisconnectedWhileOthersAreServed) {
    ServerLimits limits;
    // One connection never finishes its headers (no blank line), and the other sends 3 of 10
    // announced body bytes. Both must be dropped after about 1 s with no bytes sent, while `other`
    // is answered at once.
    limits.request_timeout = std::chrono::seconds(1);
    start(limits);
    const auto [stalled_head, stalled_body, served] =
        run_client([&]() -> asio::awaitable<std::tuple<Rest, Rest, Answer>> {
            auto half_head = co_await connect();
            co_await send(half_head, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            auto half_body = co_await connect();
            co_await send(half_body, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");

            auto other = co_await connect();
            beast::flat_buffer buffer;
            co_await send(other, get("/hello"));
            Answer served = co_await read_answer(other, buffer);

            Rest head_rest = co_await read_until_closed(half_head);
            Rest body_rest = co_await read_until_closed(half_body);
            co_return std::tuple{std::move(head_rest), std::move(body_rest), std::move(served)};
        }());
    EXPECT_EQ(served.body(), "hello");
    EXPECT_TRUE(is_closed(stalled_head.end)) << stalled_head.end.message();
    EXPECT_EQ(stalled_head.data, "");
    EXPECT_TRUE(is_closed(stalled_body.end)) << stalled_body.end.message();
    EXPECT_EQ(stalled_body.data, "");
}

TEST_F(ServerTest, WebSocketEchoThroughTheApplication) {
    start();
    // The 1 MiB message checks that large messages pass whole, and "héllo" checks that UTF-8 text
    // comes back unchanged.
    const std::string large(1024 * 1024, 'w');
    const auto [replies, refused_status] =
        run_client([&]() -> asio::awaitable<std::pair<std::vector<std::string>, unsigned>> {
            auto ws = co_await open_websocket("/echo");
            std::vector<std::string> replies;
            for (const std::string& text : {std::string("hello"), std::string("héllo again"), large}) {
                co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
                replies.push_back(co_await read_text(ws));
            }
            co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);

            // A path the application does not accept is refused at the handshake.
            websocket::stream<tcp::socket> other(co_await connect());
            websocket::response_type response;
            // The `response` overload keeps the refused handshake's HTTP status, so the test can
            // read 404. `as_tuple` keeps the failure from throwing.
            auto [ec] = co_await other.async_handshake(response, "127.0.0.1", "/nowhere",
                                                       asio::as_tuple(asio::use_awaitable));
            EXPECT_TRUE(ec);
            co_return std::pair{std::move(replies), response.result_int()};
        }());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "hello");
    EXPECT_EQ(replies[1], "héllo again");
    EXPECT_TRUE(replies[2] == large);
    EXPECT_EQ(refused_status, 404u);
}

TEST_F(ServerTest, ManagerReachesTheOthersWhenConnectionsClose) {
    start();
    // `kept` lives outside the coroutine, so the stream survives into later `run_client` calls on
    // the same `client_io_`.
    std::optional<websocket::stream<tcp::socket>> kept;
    const std::string first = run_client([&]() -> asio::awaitable<std::string> {
        auto polite = co_await open_registered("/ws");
        kept.emplace(co_await open_registered("/ws"));
        auto abrupt = co_await open_registered("/ws");
        co_await polite.async_close(websocket::close_code::normal, asio::use_awaitable);
        // This closes the TCP socket without a WebSocket close frame, so the server sees the
        // connection end abruptly.
        beast::get_lowest_layer(abrupt).close();
        // Whether or not the server has noticed yet, the open connection gets the message.
        app_.manager.send_json(boost::json::object{{"event", "progress"}, {"name", "é"}, {"step", 1}});
        co_return co_await read_text(*kept);
    }());
    EXPECT_EQ(first, R"({"event":"progress","name":"é","step":1})");

    // The polite and abrupt handlers each call `disconnect` before counting, so two ended handlers
    // should leave only `kept` in the manager.
    ASSERT_TRUE(app_.wait_ended(2));
    EXPECT_EQ(connection_count(), 1u);
    app_.manager.send_message("second");
    EXPECT_EQ(run_client(read_text(*kept)), "second");
}

TEST_F(ServerTest, ManagerDropsAConnectionThatHasClosed) {
    start();
    std::optional<websocket::stream<tcp::socket>> kept;
    run_client([&]() -> asio::awaitable<void> {
        // The `/ws-stay` handlers never disconnect, so after one closes the manager still counts
        // 2. The test then expects a send to drop the closed one, leaving 1.
        auto closing = co_await open_registered("/ws-stay");
        kept.emplace(co_await open_registered("/ws-stay"));
        co_await closing.async_close(websocket::close_code::normal, asio::use_awaitable);
    }());
    // Its handler has ended without unregistering: the manager still holds the closed connection.
    ASSERT_TRUE(app_.wait_ended(1));
    EXPECT_EQ(connection_count(), 2u);

    app_.manager.send_json(boost::json::object{{"event", "done"}});
    EXPECT_EQ(run_client(read_text(*kept)), R"({"event":"done"})");
    EXPECT_EQ(connection_count(), 1u);
}

TEST_F(ServerTest, ManagerSendsFromOtherThreads) {
    start();
    std::optional<websocket::stream<tcp::socket>> client;
    run_client([&]() -> asio::awaitable<void> { client.emplace(co_await open_registered("/ws")); }());

    // This gives 4 × 25 = 100 messages. The order is checked only within each thread, since
    // messages from different threads may interleave freely.
    constexpr int kThreads = 4;
    constexpr int kMessages = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) app_.manager.send_json(boost::json::object{{"thread", t}, {"seq", i}});
        });
    }
    for (auto& sender : senders) sender.join();

    // Messages are grouped by thread id; each thread's sequence must read 0 through 24 in order.
    std::map<std::int64_t, std::vector<std::int64_t>> received;
    run_client([&]() -> asio::awaitable<void> {
        for (int n = 0; n < kThreads * kMessages; ++n) {
            const boost::json::value message = boost::json::parse(co_await read_text(*client));
            received[message.at("thread").as_int64()].push_back(message.at("seq").as_int64());
        }
    }());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads));
    std::vector<std::int64_t> in_order(kMessages);
    for (int i = 0; i < kMessages; ++i) in_order[i] = i;
    for (const auto& [thread, sequence] : received) EXPECT_EQ(sequence, in_order) << "thread " << thread;
}

}  // namespace
}  // namespace rigd::http
