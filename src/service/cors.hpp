#pragma once
// The cross-origin policy applied to every HTTP answer: one allowed origin ("*" for any), every method and
// request header, credentials, and Content-Disposition exposed to the page.

#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace rigd::service {

class CorsPolicy {
public:
    explicit CorsPolicy(std::string allowed_origin) : allowed_origin_(std::move(allowed_origin)) {}

    // The answer to a preflight request, or nothing when the request is not one.
    std::optional<http::Response> preflight(const http::Request& request) const;
    // Adds the headers of a simple cross-origin answer.
    void apply(const http::Request& request, http::Response& response) const;

private:
    bool allows(std::string_view origin) const { return allowed_origin_ == "*" || allowed_origin_ == origin; }
    std::string allowed_origin_;
};

}  // namespace rigd::service
