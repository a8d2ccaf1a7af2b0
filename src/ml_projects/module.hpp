#pragma once
// What the machine-learning projects keep for the life of the service: the project root, and the JupyterLab servers
// the service started, so that cancelling or deleting a project ends its servers. The servers are started with a
// parent-death signal, so none outlives the service however it ends.
//
// The server table belongs to the event loop; the public functions may be called from any thread but the loop's
// own (they hand their work to the loop and wait for it).

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/child_process.hpp"
#include "common/settings.hpp"

namespace rigd::ml_projects {

class MlProjectsModule {
public:
    MlProjectsModule(const Settings& settings, boost::asio::io_context& loop, std::filesystem::path project_root);

    const Settings& settings() const { return settings_; }
    const std::filesystem::path& project_root() const { return project_root_; }

    // Starts `jupyter lab` for the folder in the environment, unless the folder is gone (a project cancelled
    // meanwhile); the server is remembered under `project_key` until it ends. Answers its pid, or nothing.
    std::optional<int> start_server(const std::string& project_key, const ProcessOptions& options);
    // Kills every server of the project (with its process tree).
    void stop_servers(const std::string& project_key);
    // Starts a program meant to outlive the request (a browser, an annotation tool) and leaves it running.
    bool start_detached(const ProcessOptions& options);

private:
    struct Server {
        std::string project_key;
        std::shared_ptr<ChildProcess> process;
    };

    template <class F>
    auto on_loop(F work) -> decltype(work());

    const Settings& settings_;
    boost::asio::io_context& loop_;
    std::filesystem::path project_root_;
    std::map<int, Server> servers_;  // by pid; loop only
};

}  // namespace rigd::ml_projects
