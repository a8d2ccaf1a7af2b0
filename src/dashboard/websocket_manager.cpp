/*
 * Keeps the connection map and two flow slots, all touched on the loop executor. Sends from any
 * thread are dispatched onto the loop, where deliver walks the map, dropping closed connections
 * and sending to the open ones. start spawns a flow body as a coroutine with a shared FlowTask,
 * which start and stop use as its continue flag. The completion handler clears the flow's slot
 * only while the slot still holds that task. tasks_ lets cancel_flows reach every task at once.
 */
#include "dashboard/websocket_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "common/diagnostics.hpp"
#include "dashboard/messages.hpp"
#include "json/json_text.hpp"

namespace rigd::dashboard {

WebSocketManager::WebSocketManager(boost::asio::any_io_executor loop, FlowBodies flows)
    : loop_(std::move(loop)), dashboard_{std::move(flows.dashboard), nullptr},
      training_loss_{std::move(flows.training_loss), nullptr} {}

// The map is changed directly, not dispatched, so this must be called on the loop, as
// websocket_endpoint does.
std::string WebSocketManager::connect(std::shared_ptr<http::WebSocketConnection> connection) {
    std::string id = random_uuid();
    active_connections_.emplace(id, std::move(connection));
    return id;
}

void WebSocketManager::disconnect(const std::string& connection_id) {
    // The id is captured by value because the dispatched erase may run after the caller's string
    // is gone.
    boost::asio::dispatch(loop_, [this, connection_id] { active_connections_.erase(connection_id); });
}

std::size_t WebSocketManager::connection_count() const { return active_connections_.size(); }

void WebSocketManager::send_message(std::string text) {
    boost::asio::dispatch(loop_, [this, text = std::move(text)] { deliver(text); });
}

void WebSocketManager::send_json(const boost::json::value& message) {
    send_message(json::dump(message, json::TextForm::compact()));
}

void WebSocketManager::deliver(const std::string& text) {
    // map::erase returns the next iterator, which lets closed connections be removed during the
    // walk.
    for (auto it = active_connections_.begin(); it != active_connections_.end();) {
        if (!it->second->is_open()) {
            it = active_connections_.erase(it);
            continue;
        }
        it->second->send(text);
        ++it;
    }
}

void WebSocketManager::start(Flow& flow, std::optional<long long> frequency) {
    if (flow.task) {
        // A flow stopped but still in its last pause picks up again instead of ending under a client that
        // has just asked for it.
        flow.task->set_continue(true);
        return;
    }
    // Without a body no task is created, so the flow never reports as running.
    if (!flow.body) return;
    auto task = std::make_shared<FlowTask>(loop_, frequency);
    flow.task = task;
    tasks_.push_back(task);
    // The handler runs on the loop when the body returns or throws; flow refers to the member
    // dashboard_ or training_loss_.
    boost::asio::co_spawn(loop_, flow.body(*this, task), [this, &flow, task](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                diag::error(std::string("Data flow ended by an error: ") + error.what());
            } catch (...) {
                diag::error("Data flow ended by an error");
            }
        }
        // A cancelled task gave up its flag already; a newer task may hold it now.
        if (flow.task == task) flow.task.reset();
        std::erase(tasks_, task);
    });
}

void WebSocketManager::stop(Flow& flow) {
    if (flow.task) flow.task->set_continue(false);
}

void WebSocketManager::cancel_flows() {
    // Each task is cancelled and the slots are cleared at once. The later completion handlers then
    // find a different or empty slot and an already empty tasks_, so they change nothing.
    for (const auto& task : tasks_) task->cancel();
    tasks_.clear();
    dashboard_.task.reset();
    training_loss_.task.reset();
}

}  // namespace rigd::dashboard
