/*
 * Picks a free port and a random token, then on a detached thread starts JupyterLab through conda,
 * waits until its loopback port accepts connections, and opens the lab page with the token in a
 * browser. The server process is handed to MlProjectsModule, which keeps it under the folder's
 * name so stop_servers can end it. Browsers go through start_detached. Port probing uses a bind on
 * all interfaces, and readiness uses a non-blocking connect to 127.0.0.1.
 */
#include "ml_projects/jupyter_launch.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/diagnostics.hpp"
#include "ml_projects/conda_commands.hpp"

namespace rigd::ml_projects {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool can_bind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The socket is closed right away, so the answer only says the port was bindable at that
    // moment.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool connects(int port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A non-blocking connect usually answers EINPROGRESS. poll then waits for writability up to
    // the timeout, and SO_ERROR tells whether the connection was made. A poll timeout leaves
    // connected false.
    if (!connected && errno == EINPROGRESS) {
        pollfd watch{fd, POLLOUT, 0};
        if (::poll(&watch, 1, static_cast<int>(timeout.count())) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

ProcessOptions quiet(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.output = ProcessOptions::Output::discard;
    return options;
}

void open_browser(MlProjectsModule& module, const std::string& url) {
    const char* path = std::getenv("PATH");
    const std::string path_value = path != nullptr ? path : "";
    // Browsers are tried in this order. The first one found on PATH is started, and the function
    // returns even if starting it fails, without falling back to xdg-open.
    for (const char* browser : {"chromium-browser", "google-chrome"}) {
        if (!find_program(browser, path_value)) continue;
        if (!module.start_detached(quiet({browser, "--no-sandbox", url}))) {
            diag::print(std::string("Failed to start ") + browser);
        }
        return;
    }
    // The desktop's default browser.
    if (!find_program("xdg-open", path_value) ||
        !module.start_detached(quiet({"xdg-open", url}))) {
        diag::print("No browser found to open JupyterLab");
    }
}

void launch(MlProjectsModule& module, const fs::path& folder, int port, std::string environment) {
    std::this_thread::sleep_for(1s);
    const MachinePaths& machine = module.settings().machine();
    // A missing environment falls back to base instead of ending the launch.
    if (!check_conda_env_exists(machine, environment)) {
        diag::warning("Conda environment " + environment + " not found; starting JupyterLab in base");
        environment = "base";
    }
    const std::string token = new_access_token();
    ProcessOptions options = conda_command(
        machine,
        {"jupyter", "lab", "--port=" + std::to_string(port), "--port-retries=0", "--ServerApp.allow_root=True",
         "--ServerApp.password=", "--ServerApp.ip=127.0.0.1", "--ServerApp.shutdown_no_activity_timeout=600",
         "--no-browser"},
        folder, environment, /*replace_shell=*/true);
    // The server dies with the service: the kernel signals it when the service's process ends.
    options.argv.insert(options.argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    // The token goes through the environment, where other users cannot read it (a command line they can).
    options.env.emplace_back("JUPYTER_TOKEN", token);
    options.output = ProcessOptions::Output::discard;
    // The folder's last path part is the key the server is registered under in the module.
    const std::string key = folder.filename().string();
    // start_server answers nothing when the folder no longer exists or the process cannot start.
    if (!module.start_server(key, options)) {
        diag::print("JupyterLab was not started for " + folder.string());
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each round waits up to 1 s for a connection, then 0.5 s before the next. The deadline is
    // checked only after a failed round, so the wait can run past 30 s by up to one round.
    while (!connects(port, 1000ms)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            diag::print("JupyterLab may have failed to start properly.");
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
    diag::print("JupyterLab for " + folder.filename().string() + " listens on port " + std::to_string(port));
    open_browser(module, "http://127.0.0.1:" + std::to_string(port) + "/lab?token=" + token);
}

}  // namespace

int get_free_port(int first, int last) {
    // Both ends are included, so the defaults 8888..8998 probe up to 111 ports. If first is above
    // last, it throws at once.
    for (int port = first; port <= last; ++port) {
        if (can_bind(port)) return port;
    }
    throw std::runtime_error("No available port found");
}

std::string new_access_token() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so it is called until all 32 are set. Any error,
    // including an interrupted call, throws.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) throw std::runtime_error("No random bytes for a token");
        filled += static_cast<std::size_t>(got);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    // Two hex digits per byte, high nibble first: 0xA5 gives "a5", so the token has 64 characters.
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

void start_jupyter(MlProjectsModule& module, const fs::path& folder, int port, const std::string& environment) {
    // folder, port and environment are copied into the thread. module is held by reference and
    // must outlive the launch.
    std::thread([&module, folder, port, environment] {
        // Exceptions are caught inside the detached thread, since one escaping it would end the
        // whole process.
        try {
            launch(module, folder, port, environment);
        } catch (const std::exception& error) {
            diag::print(std::string("Starting JupyterLab failed: ") + error.what());
        }
    }).detach();
}

}  // namespace rigd::ml_projects
