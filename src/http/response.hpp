#pragma once
// What a handler answers: a status, headers and either a body held in memory or a producer that writes
// the body piece by piece (streams and files). Answers are moved, never shared.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace rigd::http {

// Handed to a body producer. write() sends one piece at once and answers false when the client has gone
// (the producer should then stop); client_gone() tells the same without writing.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
    virtual bool client_gone() const = 0;
    // `length` bytes of an open file from `offset`; answers how many were sent (fewer when the file ended
    // early or the client went away). The server may hand the bytes to the kernel without copying them.
    virtual boost::asio::awaitable<std::uint64_t> write_file(int fd, std::uint64_t offset, std::uint64_t length);
};

using BodyProducer = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body comes from the producer: chunked, or with Content-Length when content_length is set
    // (the producer must then write exactly that many bytes).
    BodyProducer producer;
    std::optional<std::uint64_t> content_length;

    Response& set_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;

    // JSON in FastAPI's answer form: compact, non-ASCII as UTF-8.
    static Response json(const boost::json::value& value, int status = 200);
    // An already serialised JSON text, such as "null".
    static Response raw_json(std::string text, int status = 200);
    static Response text(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
    static Response html(std::string text);
    static Response redirect(std::string location, int status = 307);
    // {"detail": detail}
    static Response detail(int status, const boost::json::value& detail);
    static Response stream(std::string content_type, BodyProducer producer);
};

}  // namespace rigd::http
