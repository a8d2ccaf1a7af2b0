#pragma once
// The one registry of open WebSocket connections and of the two data flows they share.
//
// Sends go to every registered connection; a connection that has gone is dropped on the way and the others
// still get the message. send_message and send_json may be called from any thread: work is handed to the
// event loop, which alone touches the connections. Everything else is for the event loop only.
//
// There is at most one dashboard flow and one training-loss flow. Starting a flow that runs changes nothing
// (its first start fixed the pause); starting one that is winding down after a stop keeps it going. A stop
// lets the flow end after its current pause; cancel_flows() (when a connection ends) ends every flow at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/flow_task.hpp"
#include "http/websocket.hpp"

namespace rigd::dashboard {

class WebSocketManager;

// A flow's body: sends one message per tick through the manager while the task should continue.
using FlowBody = std::function<boost::asio::awaitable<void>(WebSocketManager&, std::shared_ptr<FlowTask>)>;
struct FlowBodies {
    FlowBody dashboard;
    FlowBody training_loss;
};

class WebSocketManager {
public:
    // Without bodies, starting a flow does nothing.
    explicit WebSocketManager(boost::asio::any_io_executor loop, FlowBodies flows = {});

    // Registers a connection under a fresh random id.
    std::string connect(std::shared_ptr<http::WebSocketConnection> connection);
    void disconnect(const std::string& connection_id);

    // A text frame to every connection.
    void send_message(std::string text);
    // A message to every connection as JSON text: members in their order, non-ASCII as UTF-8.
    void send_json(const boost::json::value& message);

    void start_dashboard_data_flow(std::optional<long long> frequency) { start(dashboard_, frequency); }
    void stop_dashboard_data_flow() { stop(dashboard_); }
    void start_training_loss_data_flow(std::optional<long long> frequency) { start(training_loss_, frequency); }
    void stop_training_loss_data_flow() { stop(training_loss_); }
    // Ends every flow started since the last call; their running flags fall at once.
    void cancel_flows();

    bool dashboard_data_flow_running() const { return dashboard_.task != nullptr; }
    bool training_loss_data_flow_running() const { return training_loss_.task != nullptr; }
    std::size_t connection_count() const;

private:
    struct Flow {
        FlowBody body;
        std::shared_ptr<FlowTask> task;  // the running flag: set while a task of this flow exists
    };
    void start(Flow& flow, std::optional<long long> frequency);
    void stop(Flow& flow);
    void deliver(const std::string& text);

    boost::asio::any_io_executor loop_;
    std::map<std::string, std::shared_ptr<http::WebSocketConnection>> active_connections_;
    Flow dashboard_;
    Flow training_loss_;
    std::vector<std::shared_ptr<FlowTask>> tasks_;  // started since the last connection ended
};

}  // namespace rigd::dashboard
