/*
 * Locates the console's built folder and answers each request for a file in it, choosing the cache
 * header from the path.
 */
#include "console/console_files.hpp"

#include "http/file_body.hpp"

namespace rigd::console {
namespace fs = std::filesystem;

fs::path console_dir(const Settings& settings) {
    const fs::path relative = fs::path("web") / "console" / "dist";
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as absent, so the build tree is
    // used.
    if (fs::is_directory(settings.base_dir() / relative, ec)) return settings.base_dir() / relative;
    return fs::path(RIGD_SOURCE_DIR) / relative;
}

http::Response console_file(const fs::path& root, std::string_view relative) {
    std::error_code ec;
    // A missing index.html means the console was never built; this is checked first, so every path
    // gets the hint.
    if (!fs::is_regular_file(root / "index.html", ec)) {
        return http::Response::detail(404, "The web console is not built: run scripts/setup");
    }
    auto response = http::static_file_response(root, relative);
    if (!response) return http::Response::detail(404, "Not Found");
    // Files under "assets/" are cached for a year as immutable; everything else is revalidated.
    const bool bundle = relative.starts_with("assets/");
    response->set_header("cache-control", bundle ? "public, max-age=31536000, immutable" : "no-cache");
    return std::move(*response);
}

}  // namespace rigd::console
