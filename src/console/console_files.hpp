#pragma once
// Where the console's built files are and how each is answered. Plain functions over the file system; safe from
// any thread.

#include <filesystem>
#include <string_view>

#include "common/settings.hpp"
#include "http/response.hpp"

namespace rigd::console {

// web/console/dist of the tree or package the service runs from, else of the tree this binary was built from
// (the tests run the service from a copy of src/ alone), as the documentation page finds its assets.
std::filesystem::path console_dir(const Settings& settings);

// The file at `relative` inside `root` (a folder answers its index.html): the page itself is checked anew on
// every load, the bundles, whose names carry a hash of their content, are kept. 404 outside the folder, for a
// missing file, and with a hint when the console was never built.
http::Response console_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace rigd::console
