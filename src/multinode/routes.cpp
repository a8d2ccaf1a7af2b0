#include <boost/asio.hpp>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/conda.hpp"
#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "multinode/protocol.hpp"
#include "multinode/register.hpp"
#include "multinode/scan_entry.hpp"
#include "service/services.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::multinode {
namespace asio = boost::asio;

namespace {

// Both passwords are required; the request log masks them and nothing else keeps them but the registry.
struct ScanNodeQuery {
    std::string server_password;
    std::string client_password;
};
BOOST_DESCRIBE_STRUCT(ScanNodeQuery, (), (server_password, client_password))

// The machines that answered, master first; null when the scan failed.
struct ScanNodeAnswer {
    std::optional<std::vector<Node>> Result;
};
BOOST_DESCRIBE_STRUCT(ScanNodeAnswer, (), (Result))

struct MultinodeStatus {
    bool is_multinode_running = false;
};
BOOST_DESCRIBE_STRUCT(MultinodeStatus, (), (is_multinode_running))

}  // namespace

void initialise_multinode(service::Services& services) {
    // Once only: the dashboard, which scans for nodes, makes sure this ran before its own environment goes
    // in front of this one.
    static std::once_flag once;
    std::call_once(once, [&services] {
        const Settings& settings = services.settings;
        const std::string maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
        const char* key = maker == "NVIDIA" ? "default_conda_env" : "default_conda_env_amd";
        activate_conda_env(settings, settings.load_config().require("training", key));
    });
}

void register_multinode(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;
    asio::thread_pool& workers = services.workers;

    group.get("/multinode_scan_node", [&settings, &workers](http::Request& request) -> asio::awaitable<http::Response> {
        const ScanNodeQuery query = request.query_as<ScanNodeQuery>();
        // The scan waits seconds for reports: it runs on the worker pool while the loop goes on serving.
        const auto nodes = co_await run_blocking(workers, [&settings, &query] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return scan_node_fun(settings, kRebuild, query.server_password, query.client_password);
        });
        MultinodeStateManager::set_multinode_running(true);
        MultinodeStateManager::set_server_password(query.server_password);
        MultinodeStateManager::set_client_password(query.client_password);
        const boost::json::value result = nodes ? http::to_json(*nodes) : boost::json::value(nullptr);
        diag::print(json::dump(result, json::TextForm::python_default()));
        co_return http::Response::json(boost::json::object{{"Result", result}});
    })
        .query<ScanNodeQuery>()
        .answers<ScanNodeAnswer>(200)
        .describe("Set up a multi-node group: renew and exchange keys with every machine that answers");

    group.get("/multinode_status", http::sync_handler([](http::Request&) {
        return http::Response::json(boost::json::object{{"is_multinode_running", MultinodeStateManager::get_multinode_running()}});
    })).answers<MultinodeStatus>(200).describe("Whether a multi-node group was set up");
}

}  // namespace rigd::multinode
