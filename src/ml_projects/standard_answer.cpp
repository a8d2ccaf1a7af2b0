/*
 * Wraps a status, success flag, message and data value into the common JSON reply object.
 */
#include "ml_projects/standard_answer.hpp"

#include <boost/json.hpp>

namespace rigd::ml_projects {

http::Response standard_response(int status, bool success, const std::string& message, boost::json::value data) {
    return http::Response::json(boost::json::object{{"success", success}, {"message", message}, {"data", std::move(data)}},
                                status);
}

}  // namespace rigd::ml_projects
