#pragma once
// Paths the application sends with "~" in them, made absolute the way every route does it.

#include <filesystem>
#include <string>

namespace rigd {

// A text holding "~" loses every "~/" and is then taken relative to `home`; a text that is then absolute, or one
// without "~", stays as it is.
std::string home_relative(const std::string& text, const std::filesystem::path& home);

}  // namespace rigd
