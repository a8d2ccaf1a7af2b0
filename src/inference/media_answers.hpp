#pragma once
// The lines the image, video and image-with-text backends answer with: one JSON object each, spaced as the
// application's reader has always seen them ({"Result": null, "percentage": 0.0, ...}), and a line feed.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"

namespace rigd::inference {

// {"<name>": <value>, ...} and a line feed; each value is given as JSON text ("null", "100.0", "\"50%\"").
std::string answer_line(std::initializer_list<std::pair<std::string_view, std::string>> members);
// A text as a JSON string.
std::string json_string(const std::string& text);

// {"Result": null, "error": text, "status_code": 500}: an answer about an image that failed.
std::string media_error_line(const std::string& text);

// The stream of a backend without a model: the single "You didn't set model!" line, with percentage 0.0.
http::Response media_no_model_answer();

}  // namespace rigd::inference
