/*
 * Implements the lookups and factory functions declared for Request and Response. Lookups scan the
 * header or query vector in order and answer the first exact match. The factories build a Response
 * from a status, a body and a content-type header. Response::stream instead leaves the body empty
 * and sets a producer.
 */
#include <boost/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json_text.hpp"

namespace rigd::http {

// Names compare exactly, so the caller must pass a lower-case name, which is how the server stores
// header names.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Replaces the value of the first header with the same exact name and keeps its position;
// otherwise appends. Returns *this so calls can chain.
Response& Response::set_header(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (key == name) {
            existing = std::move(value);
            return *this;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

Response Response::json(const boost::json::value& value, int status) {
    return raw_json(rigd::json::dump(value), status);
}

Response Response::raw_json(std::string text, int status) {
    Response response;
    response.status = status;
    response.body = std::move(text);
    response.headers.emplace_back("content-type", "application/json");
    return response;
}

Response Response::text(std::string text, int status, std::string content_type) {
    Response response;
    response.status = status;
    response.body = std::move(text);
    response.headers.emplace_back("content-type", std::move(content_type));
    return response;
}

Response Response::html(std::string text) { return Response::text(std::move(text), 200, "text/html; charset=utf-8"); }

Response Response::redirect(std::string location, int status) {
    Response response;
    response.status = status;
    response.headers.emplace_back("location", std::move(location));
    return response;
}

Response Response::detail(int status, const boost::json::value& detail) {
    return json(boost::json::object{{"detail", detail}}, status);
}

// The status stays 200 and content_length stays unset, so the server sends the body chunked unless
// the caller sets a length afterwards.
Response Response::stream(std::string content_type, BodyProducer producer) {
    Response response;
    response.headers.emplace_back("content-type", std::move(content_type));
    response.producer = std::move(producer);
    return response;
}

}  // namespace rigd::http
