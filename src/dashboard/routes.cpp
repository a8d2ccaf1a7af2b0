/*
 * Wires the /ws WebSocket route to the single WebSocketManager. initialise_websocket must run
 * before register_websocket, because the route captures the manager that initialise_websocket
 * stores in services.websockets. Each connection is registered with the manager. Each text frame
 * it sends is parsed as an action message, which may start or stop the dashboard flow or the
 * training-loss flow and is then echoed to all clients. When the connection ends, it is
 * unregistered and the flows shared by every client are cancelled.
 */
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "common/conda.hpp"
#include "common/diagnostics.hpp"
#include "dashboard/action_messages.hpp"
#include "dashboard/dashboard_sources.hpp"
#include "dashboard/flows.hpp"
#include "dashboard/register.hpp"
#include "json/json_parse.hpp"
#include "multinode/register.hpp"
#include "service/services.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::dashboard {

namespace {

void handle_frame(WebSocketManager& manager, const std::string& text) {
    boost::system::error_code ec;
    const boost::json::value parsed = json::parse(text, ec);
    // Malformed JSON is answered to every client and logged. A frame that is valid JSON but fails
    // validation is only logged, with no reply.
    if (ec) {
        manager.send_message("Error: Invalid JSON format.");
        diag::error("Invalid JSON format.");
        return;
    }
    http::FieldErrors errors;
    const std::optional<ActionMessageDTO> message = parse_action_message(parsed, errors);
    if (!message) {
        diag::error("Error processing message: " + describe_errors(errors));
        return;
    }
    // Only ACTION messages are handled. An action that matches neither flow name still reaches the
    // echo below.
    if (message->type != MessageType::ACTION) return;
    if (message->action == kDashboardFlowAction) {
        if (message->enabled) {
            // The frequency only matters when this start creates a new task; a flow that already
            // has a task keeps its first pause.
            manager.start_dashboard_data_flow(message->frequency);
        } else {
            manager.stop_dashboard_data_flow();
        }
    } else if (message->action == kTrainingLossFlowAction) {
        if (message->enabled) {
            manager.start_training_loss_data_flow(message->frequency);
        } else {
            manager.stop_training_loss_data_flow();
        }
    }
    const std::string echo = echo_text(*message);
    manager.send_message(echo);
    diag::info(echo);
}

boost::asio::awaitable<void> websocket_endpoint(WebSocketManager& manager,
                                                std::shared_ptr<http::WebSocketConnection> connection) {
    const std::string id = manager.connect(connection);
    while (true) {
        const std::optional<std::string> text = co_await connection->receive();
        // An empty optional means the connection closed, which ends the read loop.
        if (!text) break;
        // A failure while handling one frame is logged, and the connection goes on reading further
        // frames.
        try {
            handle_frame(manager, *text);
        } catch (const std::exception& error) {
            diag::error(std::string("Error processing message: ") + error.what());
        }
    }
    manager.disconnect(id);
    diag::info("WebSocket disconnected.");
    // The flows are shared: one client leaving ends them for every client.
    manager.cancel_flows();
}

}  // namespace

void initialise_websocket(service::Services& services) {
    diag::configure_log_file("app.log");

    // The dashboard scans for nodes, so the multi-node module is set up first; the validation environment
    // then goes in front of the training one.
    multinode::initialise_multinode(services);
    const Settings& settings = services.settings;
    // The GPU maker picks which "training" config key names the validation conda environment.
    const std::string maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
    activate_conda_env(settings, settings.load_config().require("training", validation_conda_env_key(maker)));

    // The sources are held in services and also handed to the flow bodies, so both refer to the
    // same immutable object.
    services.machine_sources = std::make_shared<const DashboardSources>(machine_sources(settings));
    // Sends and flow tasks of the manager run on the service loop's executor.
    services.websockets = std::make_unique<WebSocketManager>(services.loop.get_executor(),
                                                             make_flow_bodies(services.workers, services.machine_sources));
}

void register_websocket(http::RouteGroup& group, service::Services& services) {
    WebSocketManager& manager = *services.websockets;
    // The lambda holds a reference to the manager, which services.websockets owns; every
    // connection on /ws runs websocket_endpoint with it.
    group.websocket("/ws", [&manager](std::shared_ptr<http::WebSocketConnection> connection,
                                      http::Request&) { return websocket_endpoint(manager, std::move(connection)); });
}

}  // namespace rigd::dashboard
