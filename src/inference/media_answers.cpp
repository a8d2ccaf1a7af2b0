/*
 * Builds the one-line JSON answers that the media backends stream. answer_line joins name/value
 * pairs in the given order, with ", " and ": " spacing. json_string quotes a text through
 * Boost.JSON, and the error and no-model helpers are fixed uses of answer_line. Values are spliced
 * in as raw JSON text, so callers pass them already encoded.
 */
#include "inference/media_answers.hpp"

#include <boost/json.hpp>

namespace rigd::inference {

std::string answer_line(std::initializer_list<std::pair<std::string_view, std::string>> members) {
    std::string line = "{";
    for (const auto& [name, value] : members) {
        // The first member follows the bare "{" (size 1), and every later one is preceded by a
        // comma and space, so two members give {"a": 1, "b": 2}.
        if (line.size() > 1) line += ", ";
        line += json_string(std::string(name)) + ": " + value;
    }
    return line + "}\n";
}

std::string json_string(const std::string& text) { return boost::json::serialize(boost::json::string(text)); }

std::string media_error_line(const std::string& text) {
    return answer_line({{"Result", "null"}, {"error", json_string(text)}, {"status_code", "500"}});
}

http::Response media_no_model_answer() {
    return http::Response::stream("text/event-stream; charset=utf-8",
                                  [](http::BodyWriter& writer) -> boost::asio::awaitable<void> {
                                      const std::string line = answer_line({{"Result", "null"},
                                                                            {"error", "\"You didn't set model!\""},
                                                                            {"percentage", "0.0"},
                                                                            {"status_code", "500"}});
                                      co_await writer.write(line);
                                  });
}

}  // namespace rigd::inference
