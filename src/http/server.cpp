/*
 * Runs the HTTP/1.1 server on Boost.Beast coroutines. An accept loop spawns one coroutine per
 * connection. That coroutine reads requests one at a time, converts each into the service's
 * Request, passes it to the Application and writes the Response back. State holds the io_context,
 * the Application, the limits and the acceptor. It is shared through a shared_ptr by the accept
 * loop and every connection, so it outlives the Server while connections run. A WebSocket upgrade
 * hands the stream to the Application for the rest of the connection. listen must succeed before
 * start spawns the loop.
 */
#include "http/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "common/diagnostics.hpp"
#include "http/websocket_impl.hpp"

namespace rigd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::State {
    State(asio::io_context& io, Application& app, ServerLimits limits)
        : io(io), app(app), limits(limits), acceptor(io) {}
    asio::io_context& io;
    Application& app;
    ServerLimits limits;
    tcp::acceptor acceptor;
};

namespace {

using namespace asio::experimental::awaitable_operators;
// Each sendfile call asks for at most this many bytes (2 MiB), and the loop keeps calling until
// the range is sent.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;

using BeastRequest = bhttp::request<bhttp::string_body>;

// ASCII lower-casing of header names, so that Request::header can compare names exactly.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Converts the parsed request; false when its target is not a valid origin-form URL.
bool to_request(const BeastRequest& in, const tcp::endpoint& local, Request& out) {
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    auto parsed = boost::urls::parse_origin_form(in.target());
    if (!parsed) return false;
    out.path = parsed->path();
    // Decodes '+' in the query as a space. Keys and values are percent-decoded, and a key without
    // '=' gets an empty value.
    boost::urls::encoding_opts plus_as_space(true, false, false);
    for (const auto& param : parsed->params(plus_as_space)) {
        out.query.emplace_back(param.key, param.has_value ? param.value : std::string());
    }
    for (const auto& field : in) {
        out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    const auto host = out.header("host");
    const std::string authority =
        host ? std::string(*host) : local.address().to_string() + ":" + std::to_string(local.port());
    out.url = "http://" + authority + out.target;
    out.body = in.body();
    return true;
}

// Only plain chunked transfer coding is understood. Any other coding leaves the body's length unknown, so
// the rest of the bytes must not be read as a next request (RFC 9112, section 6.1).
bool transfer_coding_understood(const BeastRequest& request) {
    std::size_t codings = 0;
    bool chunked = false;
    const auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        // chunked ends up telling whether the last coding seen was chunked. So "chunked" passes,
        // "gzip, chunked" counts two codings and fails, and a request without Transfer-Encoding
        // passes.
        for (const auto& coding : bhttp::token_list(field->value())) {
            ++codings;
            chunked = beast::iequals(coding, "chunked");
        }
    }
    return codings == 0 || (codings == 1 && chunked);
}

// Writes a producer's pieces: chunked, or raw bytes when the length was announced. Notices a client that
// closed its side while the producer is still working.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(beast::tcp_stream& stream, bool chunked, std::chrono::seconds write_timeout)
        : stream_(stream), chunked_(chunked), write_timeout_(write_timeout), gone_(std::make_shared<bool>(false)) {}

    asio::awaitable<bool> write(std::string_view piece) override {
        // Once the client is gone, every later write answers false at once without touching the
        // socket.
        if (*gone_) co_return false;
        if (piece.empty()) co_return true;  // an empty chunk would end a chunked body
        // Each piece gets the full write timeout. A timeout or any other write error marks the
        // client gone.
        stream_.expires_after(write_timeout_);
        boost::system::error_code ec;
        if (chunked_) {
            std::tie(ec, std::ignore) = co_await asio::async_write(
                stream_, bhttp::make_chunk(asio::buffer(piece.data(), piece.size())), asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(
                stream_, asio::buffer(piece.data(), piece.size()), asio::as_tuple(asio::use_awaitable));
        }
        written_ += piece.size();
        if (ec) *gone_ = true;
        co_return !*gone_;
    }

    bool client_gone() const override { return *gone_; }
    std::uint64_t written() const { return written_; }

    // With a known length the file goes straight from the page cache to the socket.
    asio::awaitable<std::uint64_t> write_file(int fd, std::uint64_t offset, std::uint64_t length) override {
        // Chunked bodies need each piece framed, so raw sendfile bytes cannot go out here; the
        // base writer's version is used instead.
        if (chunked_) co_return co_await BodyWriter::write_file(fd, offset, length);
        auto& socket = stream_.socket();
        boost::system::error_code ignored;
        // Non-blocking mode makes sendfile answer EAGAIN instead of stalling the io thread when
        // the socket buffer is full.
        socket.native_non_blocking(true, ignored);
        std::uint64_t done = 0;
        asio::steady_timer timer(socket.get_executor());
        while (done < length && !*gone_) {
            // sendfile advances position itself, so it is recomputed from offset and done on each
            // round. With a fast reader, a 5 MiB range goes out in calls of 2, 2 and 1 MiB.
            off_t position = static_cast<off_t>(offset + done);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kSendfileChunk));
            const ssize_t sent = ::sendfile(socket.native_handle(), fd, &position, want);
            if (sent > 0) {
                done += static_cast<std::uint64_t>(sent);
                written_ += static_cast<std::uint64_t>(sent);
                continue;
            }
            if (sent == 0) break;  // the file ended early
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *gone_ = true;
                break;
            }
            // The socket is full: wait until the client reads, but not forever.
            timer.expires_after(write_timeout_);
            auto result = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            // Index 1 means the timer finished first, so the client read nothing for a whole write
            // timeout. A failed wait also marks the client gone.
            if (result.index() == 1 || std::get<0>(std::get<0>(result))) *gone_ = true;
        }
        co_return done;
    }

    // A readable socket whose peek finds the end of the stream means the client closed its side.
    void watch_for_close() {
        auto& socket = stream_.socket();
        // The callback holds gone_ through its shared_ptr rather than the writer, so it may run
        // after the writer is destroyed. A cancelled wait changes nothing. A peek that returns 0
        // means end of stream, and a real error also counts as gone. EAGAIN or a readable byte
        // leaves the flag false.
        socket.async_wait(tcp::socket::wait_read, [gone = gone_, fd = socket.native_handle()](auto ec) {
            if (ec) return;
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) *gone = true;
        });
    }
    // Cancels the pending close watch on the socket before the socket is used again.
    void stop_watching() {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
    }

private:
    beast::tcp_stream& stream_;
    bool chunked_;
    std::chrono::seconds write_timeout_;
    std::shared_ptr<bool> gone_;
    std::uint64_t written_ = 0;
};

const char* reason_text(int status) {
    // Beast's reason phrase for the status; a status it does not know gets "Unknown".
    const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return text.empty() ? "Unknown" : text.data();
}

// Answers the client; false when the connection must close afterwards.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& response, unsigned version, bool keep_alive,
                                     bool head_only, const ServerLimits& limits) {
    if (head_only) {
        // The headers the GET would send, and no body.
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
        out.reason(reason_text(response.status));
        for (const auto& [name, value] : response.headers) out.insert(name, value);
        // Content-Length is the length the GET would announce. A stream without a set length
        // reports 0.
        out.content_length(response.producer ? response.content_length.value_or(0) : response.body.size());
        out.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> serializer{out};
        stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        // The connection stays open only when the write succeeded and the client asked for
        // keep-alive.
        co_return !ec && keep_alive;
    }
    if (!response.producer) {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
        out.reason(reason_text(response.status));
        for (const auto& [name, value] : response.headers) out.insert(name, value);
        out.body() = std::move(response.body);
        out.keep_alive(keep_alive);
        // prepare_payload sets Content-Length from the body held in memory.
        out.prepare_payload();
        stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        co_return !ec && keep_alive;
    }

    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
    head.reason(reason_text(response.status));
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    // Without an announced length the body goes chunked. With one, the producer's bytes are
    // written raw and must add up to it.
    const bool chunked = !response.content_length.has_value();
    if (chunked) {
        head.chunked(true);
    } else {
        head.content_length(*response.content_length);
    }
    head.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;

    SocketBodyWriter writer(stream, chunked, limits.write_timeout);
    writer.watch_for_close();
    bool failed = false;
    try {
        co_await response.producer(writer);
    } catch (const std::exception& error) {
        diag::error(std::string("Error while streaming an answer: ") + error.what());
        failed = true;
    }
    writer.stop_watching();
    if (writer.client_gone() || failed) co_return false;  // a broken body can only be signalled by closing
    // A chunked body must end with the last chunk. A fixed-length body that came out short or long
    // leaves the client unable to find the next answer, so the connection closes instead.
    if (chunked) {
        stream.expires_after(limits.write_timeout);
        auto [end_ec, end_n] =
            co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        if (end_ec) co_return false;
    } else if (writer.written() != *response.content_length) {
        co_return false;
    }
    co_return keep_alive;
}

asio::awaitable<void> write_plain_error(beast::tcp_stream& stream, bhttp::status status, std::string body) {
    // Always HTTP/1.1 with Connection: close, because the caller closes right after. A failed
    // write is ignored.
    bhttp::response<bhttp::string_body> out{status, 11};
    out.set(bhttp::field::content_type, "application/json");
    out.body() = std::move(body);
    out.keep_alive(false);
    out.prepare_payload();
    co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, BeastRequest beast_request, Request request,
                                      Application& app) {
    // The stream moves into the WebSocket implementation, which owns it from here on.
    auto impl = std::make_unique<WebSocketConnection::Impl>(std::move(stream));
    auto& ws = impl->ws;
    ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Reading a message larger than 16 MiB fails.
    ws.read_message_max(16 * 1024 * 1024);
    // The handshake answers the upgrade request that was already read, so no second read happens.
    auto [ec] = co_await ws.async_accept(beast_request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto connection = std::make_shared<WebSocketConnection>(std::move(impl));
    try {
        co_await app.serve_websocket(connection, request);
    } catch (const std::exception& error) {
        diag::error(std::string("WebSocket error: ") + error.what());
    }
    // close runs whether the Application returned or threw.
    connection->close();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ignored;
    const tcp::endpoint local = stream.socket().local_endpoint(ignored);
    const tcp::endpoint peer = stream.socket().remote_endpoint(ignored);
    stream.socket().set_option(tcp::no_delay(true), ignored);
    for (;;) {
        // A parser serves one message, so each request gets a fresh one with the body and header
        // limits.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(state->limits.max_body_bytes);
        parser.header_limit(static_cast<std::uint32_t>(state->limits.max_header_bytes));
        // The request timeout covers the whole read, headers and body together, and also limits
        // how long a keep-alive connection may sit idle.
        stream.expires_after(state->limits.request_timeout);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::body_limit) {
            co_await write_plain_error(stream, bhttp::status::payload_too_large,
                                       R"({"detail":"Request body too large"})");
            break;
        }
        if (ec == bhttp::error::header_limit) {
            co_await write_plain_error(stream, bhttp::status::request_header_fields_too_large,
                                       R"({"detail":"Request headers too large"})");
            break;
        }
        if (ec) {
            // A malformed request gets a 400; end of stream, time-outs and resets just close.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                co_await write_plain_error(stream, bhttp::status::bad_request, R"({"detail":"Bad Request"})");
            }
            break;
        }
        BeastRequest beast_request = parser.release();
        Request request;
        // After an unknown transfer coding or a target that is not in origin form, the connection
        // closes after a 400, because the rest of the bytes cannot be framed.
        if (!transfer_coding_understood(beast_request) || !to_request(beast_request, local, request)) {
            co_await write_plain_error(stream, bhttp::status::bad_request, R"({"detail":"Bad Request"})");
            break;
        }
        request.client_address = peer.address().to_string();
        if (beast::websocket::is_upgrade(beast_request)) {
            if (state->app.accepts_websocket(request)) {
                stream.expires_never();
                // The stream now belongs to the WebSocket, so the shutdown after the loop is
                // skipped by returning.
                co_await serve_websocket(std::move(stream), std::move(beast_request), std::move(request), state->app);
                co_return;
            }
            co_await write_plain_error(stream, bhttp::status::not_found, R"({"detail":"Not Found"})");
            break;
        }
        // These are read from the Beast request because the converted Request carries only the
        // method text.
        const bool keep_alive = beast_request.keep_alive();
        const bool head_only = beast_request.method() == bhttp::verb::head;
        const unsigned version = beast_request.version();
        stream.expires_never();  // the handler may take long; only reads and writes have limits
        Response response = co_await state->app.handle(request);
        if (!co_await write_response(stream, response, version, keep_alive, head_only, state->limits)) break;
    }
    // Half-closes the sending side first, so the client sees the end of the last answer before the
    // socket closes.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // operation_aborted arrives when the destructor closes the acceptor, which ends the loop.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            diag::error("Accept failed: " + ec.message());
            asio::steady_timer pause(state->io, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Each connection runs on its own coroutine holding a copy of state. An exception that
        // escapes it is logged and ends only that connection.
        asio::co_spawn(state->io, serve_connection(state, std::move(socket)), [](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                diag::error(std::string("Connection failed: ") + e.what());
            }
        });
    }
}

}  // namespace

Server::Server(asio::io_context& io, Application& app, ServerLimits limits)
    : state_(std::make_shared<State>(io, app, limits)) {}

// Closing the acceptor ends the accept loop. Running connections keep State alive and finish on
// their own.
Server::~Server() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

boost::system::error_code Server::listen(const std::string& host, unsigned short port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(address, port);
    } else {
        // A host name such as "localhost": take its first address.
        tcp::resolver resolver(state_->io);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) return ec;
        endpoint = *results.begin();
    }
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // reuse_address lets a restarted service bind the port while old connections linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

// When listen was given port 0, the system picks a free port, and this reports it.
unsigned short Server::port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

// The accept loop runs detached on the io_context and is not awaited.
void Server::start() { asio::co_spawn(state_->io, accept_loop(state_), asio::detached); }

}  // namespace rigd::http
