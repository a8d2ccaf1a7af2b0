#pragma once
// The OpenAPI description of every route that is listed, generated from the routes and their records, and
// the offline documentation page that renders it.

#include <boost/json/value.hpp>
#include <string>

#include "http/router.hpp"

namespace rigd::http {

struct ApiInfo {
    std::string title;
    std::string description;
    std::string version;
};

boost::json::value build_openapi(const Router& router, const ApiInfo& info);

// The interactive page; its script and style come from `assets_path` on this server, never from elsewhere.
std::string docs_page(const std::string& title, const std::string& openapi_url, const std::string& assets_path);

}  // namespace rigd::http
