/*
 * Answers CORS preflight requests and adds cross-origin headers to ordinary answers, matching the
 * Origin header against one configured origin or "*". preflight acts only on an OPTIONS request
 * carrying both Origin and Access-Control-Request-Method. apply leaves the answer to a request
 * without Origin untouched.
 */
#include "service/cors.hpp"

namespace rigd::service {
namespace {
constexpr const char* kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
}  // namespace

std::optional<http::Response> CorsPolicy::preflight(const http::Request& request) const {
    const auto origin = request.header("origin");
    if (request.method != "OPTIONS" || !origin || !request.header("access-control-request-method")) {
        return std::nullopt;
    }
    const bool allowed = allows(*origin);
    // A disallowed origin gets a 400 with no allow-origin header, so the browser does not send the
    // real request.
    http::Response response = allowed ? http::Response::text("OK") : http::Response::text("Disallowed CORS origin", 400);
    // With credentials the origin is named explicitly, never "*".
    response.set_header("vary", "Origin");
    if (allowed) response.set_header("access-control-allow-origin", std::string(*origin));
    response.set_header("access-control-allow-methods", kAllMethods);
    // Browsers may reuse this preflight answer for 600 seconds.
    response.set_header("access-control-max-age", "600");
    if (const auto requested = request.header("access-control-request-headers")) {
        // Whatever headers the page asks for are echoed back, which allows every request header.
        response.set_header("access-control-allow-headers", std::string(*requested));
    }
    response.set_header("access-control-allow-credentials", "true");
    return response;
}

void CorsPolicy::apply(const http::Request& request, http::Response& response) const {
    const auto origin = request.header("origin");
    if (!origin) return;
    if (allowed_origin_ == "*") {
        // A request carrying cookies must see its own origin echoed; otherwise "*" suffices.
        response.set_header("access-control-allow-origin",
                            request.header("cookie") ? std::string(*origin) : std::string("*"));
    } else if (allows(*origin)) {
        response.set_header("access-control-allow-origin", std::string(*origin));
        response.set_header("vary", "Origin");
    }
    // These two headers are set for every request with an Origin, matched or not; a mismatching
    // named origin gets no allow-origin header, so the browser still withholds the answer from the
    // page.
    response.set_header("access-control-allow-credentials", "true");
    response.set_header("access-control-expose-headers", "Content-Disposition");
}

}  // namespace rigd::service
