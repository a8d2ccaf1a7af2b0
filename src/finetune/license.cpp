#include "finetune/license.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "common/utf8.hpp"
#include "http/http_error.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

// The agreement texts lie beside the service settings in a package; in the development tree in ../config of
// the working folder, or, when the service was started from elsewhere, in the tree's own config folder.
std::optional<fs::path> license_file(const Settings& settings, const std::string& lang) {
    const char* name = lang == "zh-tw" ? "LICENSE_zh-tw.txt" : lang == "zh-cn" ? "LICENSE_zh-cn.txt" : "LICENSE.txt";
    std::vector<fs::path> candidates;
    if (settings.packaged()) {
        candidates.push_back(settings.base_dir() / "config" / name);
    } else {
        std::error_code ec;
        candidates.push_back(fs::current_path(ec) / ".." / "config" / name);
        candidates.push_back(settings.base_dir() / "src" / "config" / name);
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

http::Response license_response(const Settings& settings, const std::string& lang) {
    const auto file = license_file(settings, lang);
    std::ifstream in(file ? *file : fs::path(), std::ios::binary);
    if (!file || !in) throw http::HttpError(500, "License file not found");
    return http::Response::json(
        boost::json::string(to_valid_utf8(std::string(std::istreambuf_iterator<char>(in), {}))));
}

}  // namespace rigd::finetune
