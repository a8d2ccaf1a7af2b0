#pragma once
// The one error a handler throws to answer with a status: FastAPI's {"detail": ...} shape.

#include <boost/json/value.hpp>
#include <stdexcept>
#include <string>

#include "http/request.hpp"

namespace rigd::http {

struct HttpError : std::runtime_error {
    HttpError(int status, boost::json::value detail, Headers headers = {})
        : std::runtime_error("HTTP " + std::to_string(status)),
          status(status),
          detail(std::move(detail)),
          headers(std::move(headers)) {}

    int status;
    boost::json::value detail;
    Headers headers;
};

}  // namespace rigd::http
