#pragma once
// The llama.cpp backend: one GGUF model at a time, its prompts answered as streams of text pieces, generated one
// job at a time in queue order on a single generation thread, each stoppable by its job id.
//
// Threads: every member function but get_model_layers and recommand_tool is called on the event loop, which owns
// the queue, the jobs' piece queues and stop flags and the loaded engine. The generation thread reads a job's
// stop flag (atomic) and posts its pieces to the loop, so they arrive in order, the footer last. Loading and
// releasing a model run on the worker pool. get_model_layers and recommand_tool run on worker threads and share
// only `max_layer` (atomic) with the rest.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/machine_paths.hpp"
#include "inference/backend.hpp"
#include "inference/llama_engine.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {

class LlamaCppManager final : public InferenceBackend {
public:
    LlamaCppManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const MachinePaths& machine);
    ~LlamaCppManager() override;

    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    http::Response inference(const PromptRequest& request) override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;
    std::optional<TextJob> submit_text_job(const TextJobRequest& request) override;
    std::string model_name() const override { return model_name_; }

    // The layer count of the model's GGUF file (its metadata only), remembered as `max_layer` for the next load;
    // absent when there is no such file or no count in it. Blocking.
    std::optional<long long> get_model_layers(const std::string& chosen_model);
    // {"text_to_text_type": "llamacpp", "gpu_offload": layers or null, "n_threads": cores or null} when the path
    // leads to a GGUF file, else {"text_to_text_type": "transformers"}. Blocking.
    boost::json::object recommand_tool(const std::string& path);

private:
    struct Job {
        long long id = 0;
        std::string system_prompt;
        std::string input;
        // A job of the OpenAI-compatible routes: its own prompt and sampling, its pieces without the footer.
        std::optional<TextJobRequest> text_job;
        std::shared_ptr<TextJobResult> result;
    };
    struct Settings {
        double top_p = 0.0;
        double temperature = 0.0;
        long long maximum_tokens = 0;
        std::optional<std::string> system_prompt;
    };

    boost::asio::awaitable<void> process_loop();
    // Runs one job on the generation thread and waits for its footer to be posted.
    boost::asio::awaitable<void> generate(const Job& job, std::shared_ptr<PieceQueue> pieces,
                                          std::shared_ptr<std::atomic<bool>> stop_flag);

    boost::asio::io_context& loop_;
    boost::asio::thread_pool& workers_;
    const MachinePaths& machine_;
    boost::asio::thread_pool generation_{1};

    std::shared_ptr<LlamaEngine> engine_;
    bool loading_ = false;
    Settings settings_;
    std::string model_name_;
    std::deque<Job> queue_;
    boost::asio::steady_timer queue_wake_;
    bool worker_started_ = false;
    long long next_job_id_ = 1;
    std::map<long long, std::shared_ptr<PieceQueue>> responses_;
    std::map<long long, std::shared_ptr<std::atomic<bool>>> stop_flags_;

    static constexpr std::int64_t kNoLayerCount = INT64_MIN;
    std::atomic<std::int64_t> max_layer_{kNoLayerCount};
};

}  // namespace rigd::inference
