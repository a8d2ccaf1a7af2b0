#pragma once
// The transformer-checkpoint text backend: a causal language model or a Gemma 3 model, with a LoRA adapter when
// asked, held by one runtime helper process from load to unload. Every prompt is a job streaming side by side
// with the others on the one model; a stop ends a job's stream at once and its generation at the next token.
//
// This side keeps the jobs: it counts each job's pieces (white-space pieces are dropped), writes the footer with
// the rate and ends the stream. A helper that dies ends every running stream with an error piece and the footer,
// and leaves the backend without a model.
//
// Event loop only; loading and the page-cache drops of an unload run off it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "inference/helper_backend.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {

// The footer rate: pieces per second to two decimals, in the shortest form that keeps one decimal (12.5, 0.0).
std::string rate_text(long long pieces, double seconds);

class TransformersManager final : public HelperBackend {
public:
    TransformersManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings);

    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    http::Response inference(const PromptRequest& request) override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;
    std::optional<TextJob> submit_text_job(const TextJobRequest& request) override;
    std::string model_name() const override { return holds_model() ? model_name_ : ""; }

private:
    struct Job {
        long long request_id = 0;  // the helper's id of the job's generation
        std::shared_ptr<PieceQueue> pieces;
        bool streaming = true;   // the stream still reads: until its end signal or its client left
        bool generating = true;  // until the helper's final message
        long long counted = 0;
        std::chrono::steady_clock::time_point first_piece;
        // A job of the OpenAI-compatible routes: every piece kept, no footer, the usage at the end.
        std::shared_ptr<TextJobResult> result;
    };
    struct JobSettings {
        double top_p = 0.0;
        double temperature = 0.0;
        long long maximum_tokens = 0;
        std::string system_prompt;
    };

    void on_message(long long job_id, const boost::json::object& message);
    // Ends the job's stream now (no footer) and asks the helper to stop its generation.
    void stop_job(Job& job);
    void on_helper_lost(int status) override;

    JobSettings job_settings_;
    std::string model_name_;
    // Sends the job's generation to the helper and files the job under a new id.
    long long start_job(std::shared_ptr<Job> job, const boost::json::object& fields);
    long long next_job_id_ = 1;
    std::map<long long, std::shared_ptr<Job>> jobs_;
};

}  // namespace rigd::inference
