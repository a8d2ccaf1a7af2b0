#include <boost/json.hpp>

#include "files/file_answers.hpp"
#include "files/register.hpp"
#include "service/services.hpp"

namespace rigd::files {
namespace fs = std::filesystem;

namespace {

// A regular file after following links; nothing for anything else.
std::optional<fs::path> regular_file(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

}  // namespace

void register_files(http::RouteGroup& group, service::Services& services) {
    const fs::path output = services.settings.load_finetune_path("default_output_path").value();
    services.permitted_folders.add(services.settings.home());
    services.permitted_folders.add(output);

    group.get("/file/{name}.{ext}", http::sync_handler([output](http::Request& request) {
        const std::string& name = request.path_params.at("name");
        const std::string& ext = request.path_params.at("ext");
        const auto file = regular_file(output / (name + "." + ext));
        if (!file) return file_not_found();
        return file_answer(*file, name, ext, request.header("range"));
    })).describe("Get File");

    const PermittedFolders& permitted = services.permitted_folders;
    group.get("/file/{folder:path}/{name}.{ext}", http::sync_handler([&permitted](http::Request& request) {
        const std::string& name = request.path_params.at("name");
        const std::string& ext = request.path_params.at("ext");
        const fs::path requested = "/" + request.path_params.at("folder") + "/" + name + "." + ext;
        // Dot segments and links are resolved first, so only what truly lies inside a permitted folder is served;
        // anything else looks exactly like a missing file.
        const auto file = regular_file(requested);
        if (!file || !permitted.permits(*file)) return file_not_found();
        return file_answer(*file, name, ext, request.header("range"));
    })).describe("Get File From Folder");
}

}  // namespace rigd::files
