#include "console/console_files.hpp"
#include "console/register.hpp"
#include "service/services.hpp"

namespace rigd::console {

void register_console(http::RouteGroup& group, service::Services& services) {
    // One address for the page: the folder it is built into.
    group.get("/console", http::sync_handler([](http::Request&) { return http::Response::redirect("/console/"); }))
        .hidden();
    group
        .get("/console/{path:path}",
             http::sync_handler([root = console_dir(services.settings)](http::Request& request) {
                 return console_file(root, request.path_params.at("path"));
             }))
        .hidden();
}

}  // namespace rigd::console
