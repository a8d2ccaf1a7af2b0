#include "inference/media_answers.hpp"

#include <boost/json.hpp>

namespace rigd::inference {

std::string media_error_line(const std::string& text) {
    return R"({"Result": null, "error": )" + boost::json::serialize(boost::json::string(text)) +
           R"(, "status_code": 500})" + "\n";
}

http::Response media_no_model_answer() {
    return http::Response::stream("text/event-stream; charset=utf-8",
                                  [](http::BodyWriter& writer) -> boost::asio::awaitable<void> {
                                      co_await writer.write(
                                          R"({"Result": null, "error": "You didn't set model!", )"
                                          R"("percentage": 0.0, "status_code": 500})"
                                          "\n");
                                  });
}

}  // namespace rigd::inference
