#pragma once
// The process-wide state of long tasks, one registry per kind of task, reached by class name from anywhere
// (there are no instances). Every field is read and written whole under its own lock, so the event loop,
// the schedule threads and the workers may use them at once; the batch/length pair is one field. Passwords
// live in memory only.

#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/stop_signal.hpp"

namespace rigd {

// Fine-tuning runs: the same fields for the language-model and the multimodal kind.
template <class Tag>
class TrainingRegistry {
public:
    TrainingRegistry() = delete;

    static void set_training_running(bool value) { state().is_training_running.set(value); }
    static bool get_training_running() { return state().is_training_running.get(); }
    static void set_stop_training_event(StopSignalPtr value) { state().stop_training_event.set(std::move(value)); }
    static StopSignalPtr get_stop_training_event() { return state().stop_training_event.get(); }
    static void set_last_output_dir(std::string value) { state().last_output_dir.set(std::move(value)); }
    static std::optional<std::string> get_last_output_dir() { return state().last_output_dir.get(); }
    static void set_batch_and_length(long long batch, long long max_length) {
        state().batch_and_length.set({batch, max_length});
    }
    static std::pair<long long, long long> get_batch_and_length() { return state().batch_and_length.get(); }
    static void set_tokens_per_sec(double value) { state().tokens_per_sec.set(value); }
    static double get_tokens_per_sec() { return state().tokens_per_sec.get(); }
    static void set_num_training_gpu(long long value) { state().num_training_gpu.set(value); }
    static long long get_num_training_gpu() { return state().num_training_gpu.get(); }
    // Stamps the current local time as "%Y-%m-%d_%H-%M-%S".
    static void set_train_time() { state().train_time.set(local_time_text("%Y-%m-%d_%H-%M-%S")); }
    // A run found again after a restart of the service keeps the stamp it had.
    static void restore_train_time(std::string value) { state().train_time.set(std::move(value)); }
    // Between runs: no start time, so nothing is booked against the run that ended.
    static void clear_train_time() { state().train_time.set(""); }
    static std::string get_train_time() { return state().train_time.get(); }

private:
    struct State {
        Guarded<bool> is_training_running{false};
        Guarded<StopSignalPtr> stop_training_event{nullptr};
        Guarded<std::optional<std::string>> last_output_dir{std::nullopt};
        Guarded<std::pair<long long, long long>> batch_and_length{{4, 2048}};
        Guarded<double> tokens_per_sec{0};
        Guarded<long long> num_training_gpu{1};
        Guarded<std::string> train_time{""};
    };
    static State& state() {
        static State instance;
        return instance;
    }
};

struct LlmTrainingTag;
struct LmmTrainingTag;
using TrainingStateManager = TrainingRegistry<LlmTrainingTag>;
using LMMTrainingStateManager = TrainingRegistry<LmmTrainingTag>;

class MultinodeStateManager {
public:
    MultinodeStateManager() = delete;
    static void set_multinode_running(bool value);
    static bool get_multinode_running();
    static void set_multinode_master(bool value);
    static bool get_multinode_master();
    static void set_server_password(std::string value);
    static std::string get_server_password();
    static void set_client_password(std::string value);
    static std::string get_client_password();
};

class LLMProduceDatasetStateManager {
public:
    LLMProduceDatasetStateManager() = delete;
    static void set_producing_running(bool value);
    static bool get_producing_running();
    static void set_stop_producing_event(StopSignalPtr value);
    static StopSignalPtr get_stop_producing_event();
    static void set_Json_content(std::string value);
    static std::optional<std::string> get_Json_content();
};

class DownloadModelStateManager {
public:
    DownloadModelStateManager() = delete;
    static void set_downloading_running(bool value);
    static bool get_downloading_running();
    static void set_stop_downloading_event(StopSignalPtr value);
    static StopSignalPtr get_stop_downloading_event();
    // Stamps the current time in seconds since the epoch, with fraction.
    static void set_download_time();
    static double get_download_time();
    static void set_download_percentage(double value);
    static double get_download_percentage();
    static void set_last_download_percentage(double value);
    static double get_last_download_percentage();
    static void set_moving_running(bool value);
    static bool get_moving_running();
};

}  // namespace rigd
