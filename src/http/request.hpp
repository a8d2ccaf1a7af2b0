#pragma once
// The service's own view of an HTTP request, independent of the server library. A Request belongs to the
// one coroutine that serves it.

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigd::http {

// Header names lower-cased, in arrival order, repeats kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query, percent-encoded
    std::string path;    // percent-decoded path
    std::string url;     // scheme, host, port, path and query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order, repeats kept
    Headers headers;
    std::string body;
    std::string client_address;  // the peer's IP address, as text

    // Filled by the router before the handler runs.
    std::map<std::string, std::string, std::less<>> path_params;
    std::string route;  // the template of the route that took the request ("/file/{name}.{ext}"); set by the router
    std::any body_record;
    std::any query_record;

    // First value of a header (name in lower case).
    std::optional<std::string_view> header(std::string_view name) const;
    // First value of a query parameter.
    std::optional<std::string_view> query_param(std::string_view name) const;

    // The validated records the route declared.
    template <class T>
    const T& body_as() const {
        return std::any_cast<const T&>(body_record);
    }
    template <class T>
    const T& query_as() const {
        return std::any_cast<const T&>(query_record);
    }
};

}  // namespace rigd::http
