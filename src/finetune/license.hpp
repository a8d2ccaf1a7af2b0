#pragma once
// The user licence agreement texts, answered by both fine-tuning routers.

#include <string>

#include "common/settings.hpp"
#include "http/response.hpp"

namespace rigd::finetune {

// The agreement in `lang` ("zh-tw", "zh-cn", any other text for English) as one JSON string; throws
// http::HttpError 500 "License file not found" when its file is missing.
http::Response license_response(const Settings& settings, const std::string& lang);

}  // namespace rigd::finetune
