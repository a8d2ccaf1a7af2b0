#pragma once
// The answer shape of every machine-learning route: {"success", "message", "data"} with the status in the HTTP code.

#include <boost/json/value.hpp>
#include <boost/describe.hpp>
#include <string>

#include "http/response.hpp"

namespace rigd::ml_projects {

http::Response standard_response(int status, bool success, const std::string& message,
                                 boost::json::value data = nullptr);

// The shape for the API description.
struct StandardAnswer {
    bool success;
    std::string message;
    boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(StandardAnswer, (), (success, message, data))

}  // namespace rigd::ml_projects
