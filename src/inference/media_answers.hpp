#pragma once
// The lines the image, video and image-with-text backends answer with when they cannot answer.

#include <string>

#include "http/response.hpp"

namespace rigd::inference {

// {"Result": null, "error": text, "status_code": 500} and a line feed: an answer that failed.
std::string media_error_line(const std::string& text);

// The stream of a backend without a model: the single "You didn't set model!" line, with percentage 0.0.
http::Response media_no_model_answer();

}  // namespace rigd::inference
