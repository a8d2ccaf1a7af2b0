#include <boost/json.hpp>

#include "files/file_answers.hpp"
#include "files/register.hpp"
#include "service/services.hpp"

namespace rigd::files {
namespace fs = std::filesystem;

namespace {

// The regular file a request names, after following dot segments and links, when it lies inside a permitted
// folder; nothing otherwise, so an escape looks exactly like a missing file.
std::optional<fs::path> permitted_file(const fs::path& path, const PermittedFolders& permitted) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(resolved, ec) || !permitted.permits(resolved)) return std::nullopt;
    return resolved;
}

}  // namespace

void register_files(http::RouteGroup& group, service::Services& services) {
    const fs::path output = services.settings.load_finetune_path("default_output_path").value();
    services.permitted_folders.add(services.settings.home());
    services.permitted_folders.add(output);

    const PermittedFolders& permitted = services.permitted_folders;
    // A link in the output folder is followed, so the link's target must be permitted too.
    group.get("/file/{name}.{ext}", http::sync_handler([output, &permitted](http::Request& request) {
        const std::string& name = request.path_params.at("name");
        const std::string& ext = request.path_params.at("ext");
        const auto file = permitted_file(output / (name + "." + ext), permitted);
        if (!file) return file_not_found();
        return file_answer(*file, name, ext, request.header("range"));
    })).describe("Get File");

    group.get("/file/{folder:path}/{name}.{ext}", http::sync_handler([&permitted](http::Request& request) {
        const std::string& name = request.path_params.at("name");
        const std::string& ext = request.path_params.at("ext");
        const fs::path requested = "/" + request.path_params.at("folder") + "/" + name + "." + ext;
        const auto file = permitted_file(requested, permitted);
        if (!file) return file_not_found();
        return file_answer(*file, name, ext, request.header("range"));
    })).describe("Get File From Folder");

    // Both routes answer as file_answer() does: a whole file typed by its extension, a video also in byte ranges
    // (416 for a range past its end), and 404 for anything not served, so an escape looks like a missing file.
    const boost::json::object bytes{{"type", "string"}, {"format", "binary"}};
    for (http::Route& route : group.routes()) {
        for (const char* type : {"image/jpeg", "image/png", "image/gif", "application/pdf", "application/octet-stream",
                                 "video/mp4", "video/avi", "video/mkv"}) {
            route.answers(200, type, bytes);
        }
        for (const char* type : {"video/mp4", "video/avi", "video/mkv"}) route.answers(206, type, bytes);
        route.answers(416, "").answers<http::ErrorDetail>(404).answers<http::ErrorDetail>(500);
    }
}

}  // namespace rigd::files
