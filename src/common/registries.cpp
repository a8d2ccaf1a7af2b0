/*
 * Holds the state behind the multinode, dataset-producing and model-download registries, one
 * struct per kind. Each struct is a function-local static built on first use. Every static method
 * reads or writes exactly one Guarded field, so two fields read one after the other may come from
 * different writes.
 */
#include "common/registries.hpp"

#include <chrono>

#include "common/guarded.hpp"

namespace rigd {

namespace {

// All four fields start false or empty and keep those values until a setter runs.
struct Multinode {
    Guarded<bool> running{false};
    Guarded<bool> master{false};
    Guarded<std::string> server_password{""};
    Guarded<std::string> client_password{""};
};
// A function-local static is constructed on first call, with thread-safe initialisation guaranteed
// by the language. It therefore exists before any other static can reach it.
Multinode& multinode() {
    static Multinode state;
    return state;
}

// `stop` holds nullptr and `json_content` holds nothing until their setters are first called.
struct Producing {
    Guarded<bool> running{false};
    Guarded<StopSignalPtr> stop{nullptr};
    Guarded<std::optional<std::string>> json_content{std::nullopt};
};
Producing& producing() {
    static Producing state;
    return state;
}

struct Downloading {
    Guarded<bool> running{false};
    Guarded<StopSignalPtr> stop{nullptr};
    // Seconds since the epoch as set by set_download_time, and 0 until the first stamp.
    Guarded<double> time{0};
    Guarded<double> percentage{0.0};
    // Stored on its own; no code here ties it to `percentage`, so callers keep the two in step.
    Guarded<double> last_percentage{0.0};
    Guarded<bool> moving{false};
};
Downloading& downloading() {
    static Downloading state;
    return state;
}

}  // namespace

void MultinodeStateManager::set_multinode_running(bool value) { multinode().running.set(value); }
bool MultinodeStateManager::get_multinode_running() { return multinode().running.get(); }
void MultinodeStateManager::set_multinode_master(bool value) { multinode().master.set(value); }
bool MultinodeStateManager::get_multinode_master() { return multinode().master.get(); }
// Passwords are stored exactly as given and read back as full copies under the field's lock.
void MultinodeStateManager::set_server_password(std::string value) { multinode().server_password.set(std::move(value)); }
std::string MultinodeStateManager::get_server_password() { return multinode().server_password.get(); }
void MultinodeStateManager::set_client_password(std::string value) { multinode().client_password.set(std::move(value)); }
std::string MultinodeStateManager::get_client_password() { return multinode().client_password.get(); }

void LLMProduceDatasetStateManager::set_producing_running(bool value) { producing().running.set(value); }
bool LLMProduceDatasetStateManager::get_producing_running() { return producing().running.get(); }
void LLMProduceDatasetStateManager::set_stop_producing_event(StopSignalPtr value) {
    producing().stop.set(std::move(value));
}
StopSignalPtr LLMProduceDatasetStateManager::get_stop_producing_event() { return producing().stop.get(); }
// The setter always stores a string, so get_Json_content returns nothing only before the first
// call.
void LLMProduceDatasetStateManager::set_Json_content(std::string value) { producing().json_content.set(std::move(value)); }
std::optional<std::string> LLMProduceDatasetStateManager::get_Json_content() { return producing().json_content.get(); }

void DownloadModelStateManager::set_downloading_running(bool value) { downloading().running.set(value); }
bool DownloadModelStateManager::get_downloading_running() { return downloading().running.get(); }
void DownloadModelStateManager::set_stop_downloading_event(StopSignalPtr value) {
    downloading().stop.set(std::move(value));
}
StopSignalPtr DownloadModelStateManager::get_stop_downloading_event() { return downloading().stop.get(); }
void DownloadModelStateManager::set_download_time() {
    // The clock's duration since the epoch becomes fractional seconds, so 1500 ms reads as 1.5.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    downloading().time.set(std::chrono::duration<double>(now).count());
}
double DownloadModelStateManager::get_download_time() { return downloading().time.get(); }
void DownloadModelStateManager::set_download_percentage(double value) { downloading().percentage.set(value); }
double DownloadModelStateManager::get_download_percentage() { return downloading().percentage.get(); }
void DownloadModelStateManager::set_last_download_percentage(double value) {
    downloading().last_percentage.set(value);
}
double DownloadModelStateManager::get_last_download_percentage() { return downloading().last_percentage.get(); }
// `moving` is a flag of its own, separate from `running`, and either may be set without the other.
void DownloadModelStateManager::set_moving_running(bool value) { downloading().moving.set(value); }
bool DownloadModelStateManager::get_moving_running() { return downloading().moving.get(); }

}  // namespace rigd
