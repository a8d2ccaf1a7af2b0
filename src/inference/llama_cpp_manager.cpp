/*
 * Drives one llama.cpp model from an event loop. Load and unload hand the blocking library work to
 * the worker pool. Inference and submit_text_job give each job a fresh id, register its piece
 * queue and stop flag, append it to the queue and wake process_loop. process_loop is spawned by
 * the first successful load; it takes jobs in order and awaits generate, which runs the engine on
 * the single generation thread and posts every piece back to the loop. When a job ends, its queue
 * and flag are erased, so a later stop for it finds nothing.
 */
#include "inference/llama_cpp_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "common/worker_pool.hpp"
#include "inference/inference_base.hpp"
#include "inference/inference_stats.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::inference {
namespace asio = boost::asio;

namespace {

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
const std::string kBackendName = "llamacpp";
// The library's own ceiling on its thread pool.
constexpr long long kMaxThreads = 512;

// Builds the closing text of a plain prompt stream. The duration is floored at a microsecond, so
// the rate is always finite: 120 pieces in 4 s give 30.00, and 0 pieces in 0 s give 0.00.
std::string footer(long long pieces, double seconds) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(pieces) / std::max(seconds, 0.000001));
    return "\n\neval token(s): " + std::to_string(pieces) + "\ntoken/sec: " + rate + " action:finish\n";
}

}  // namespace

LlamaCppManager::LlamaCppManager(asio::io_context& loop, asio::thread_pool& workers, const MachinePaths& machine)
    : loop_(loop), workers_(workers), machine_(machine), queue_wake_(loop) {}

LlamaCppManager::~LlamaCppManager() {
    // A generation still going ends at its next piece; the pool's destructor then waits for it.
    for (auto& [id, flag] : stop_flags_) flag->store(true);
    generation_.join();
}

asio::awaitable<BackendAnswer> LlamaCppManager::load(const LoadModel& request) {
    // Only one model at a time: a load while one is loaded or loading is answered with a 500 at
    // once, not queued.
    if (engine_ || loading_) co_return BackendAnswer{500, "Another model is loaded please unload it first!"};
    const auto gguf = request.Chosen_Model ? point_to_gguf_model(*request.Chosen_Model) : std::nullopt;
    if (!gguf) co_return BackendAnswer{404, "model_path error"};

    long long layers = request.gpu_offload;
    // When the requested offload equals the layer count last read by get_model_layers, it becomes
    // -1, which also offloads the output layers. For example, a 32-layer file with gpu_offload 32
    // loads with -1, while 20 stays 20.
    if (const std::int64_t known = max_layer_.load(); known != kNoLayerCount && known == layers) layers = -1;
    EngineSettings engine_settings;
    // Any negative request becomes -1, and a very large one is cut to fit an int.
    engine_settings.n_gpu_layers = static_cast<int>(std::clamp<long long>(layers, -1, INT32_MAX));
    if (request.n_threads && *request.n_threads > 0) {
        // A thread count above the library's ceiling is cut to it; an absent, zero or negative
        // count leaves the engine's own default.
        engine_settings.n_threads = static_cast<int>(std::min(*request.n_threads, kMaxThreads));
    }

    diag::print("Loading " + gguf->string() + " with " + std::to_string(layers) + " layers on the GPU");
    loading_ = true;  // a second load while this one reads the file is refused like one after it
    std::shared_ptr<LlamaEngine> engine;
    std::string failure;
    const std::string path = gguf->string();
    // The lambda captures locals by reference, which holds because they live in the coroutine
    // frame while it waits. Both kinds of exception become text instead of leaving the worker.
    co_await run_blocking(workers_, [&] {
        try {
            engine = LlamaEngine::load(path, engine_settings);
        } catch (const EngineError& error) {
            failure = "[" + error.kind + "]" + error.what();
        } catch (const std::exception& error) {
            failure = std::string("[RuntimeError]") + error.what();
        }
    });
    // Cleared whether or not the load worked, so a failed load can be tried again.
    loading_ = false;
    if (!engine) {
        diag::print(failure);
        co_return BackendAnswer{500, failure};
    }

    engine_ = std::move(engine);
    // top_p, temperature and maximum_tokens are dereferenced without a check, so a load request
    // must carry all three; the system prompt may be absent.
    settings_ = Settings{*request.top_p, *request.temperature, *request.maximum_tokens, request.prompt.value_or("")};
    model_name_ = gguf->filename().string();
    // The job loop is started once for the object's life; it keeps waiting on the queue across
    // unloads, and later loads reuse it.
    if (!worker_started_) {
        worker_started_ = true;
        asio::co_spawn(loop_, process_loop(), asio::detached);
    }
    telemetry::RamDTO::show_cache.store(true);
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> LlamaCppManager::unload() {
    // Queued jobs still pass through generate. With the engine gone it ends each of them with an
    // error piece, or skips generation once its flag is set.
    for (auto& [id, flag] : stop_flags_) flag->store(true);
    // A generation still going keeps its own reference; the model is released when it ends.
    std::shared_ptr<LlamaEngine> engine = std::move(engine_);
    settings_ = Settings{};
    model_name_.clear();
    // Dropping the last reference can free a whole model, so it happens on the worker pool,
    // together with clean_caches.
    co_await run_blocking(workers_, [&engine] {
        engine.reset();
        clean_caches();
    });
    telemetry::RamDTO::show_cache.store(false);
    co_return BackendAnswer{200, "Success"};
}

http::Response LlamaCppManager::inference(const PromptRequest& request) {
    // Without a model the answer is still a stream, holding one error line, and no job id is
    // issued.
    if (!engine_) {
        return http::Response::stream("text/plain; charset=utf-8", [](http::BodyWriter& writer) -> asio::awaitable<void> {
            co_await writer.write("[ERROR] Model not loaded.\n");
        });
    }
    // Ids start at 1 and only grow, so stop can take 0 to mean every job.
    const long long id = next_job_id_++;
    auto pieces = std::make_shared<PieceQueue>(loop_.get_executor());
    responses_[id] = pieces;
    stop_flags_[id] = std::make_shared<std::atomic<bool>>(false);
    queue_.push_back(Job{id, settings_.system_prompt.value_or(""), request.Input});
    InferenceStats::queued(kBackendName, 1);
    // Cancelling the timer ends process_loop's wait at once. If the loop is busy with a job, the
    // cancel finds no wait, and the loop sees the non-empty queue before it waits again.
    queue_wake_.cancel();

    // A client that goes away stops reading, not the job: only a stop request ends it early.
    http::Response response = http::Response::stream(kEventStream, [pieces](http::BodyWriter& writer) -> asio::awaitable<void> {
        // next() yields nothing once generate has closed the queue, which ends the body after the
        // last piece.
        while (auto piece = co_await pieces->next()) {
            const bool sent = co_await writer.write(*piece);
            if (!sent) co_return;
        }
    });
    response.set_header("X-Job-Id", std::to_string(id));
    return response;
}

std::optional<TextJob> LlamaCppManager::submit_text_job(const TextJobRequest& request) {
    // Returns nothing without a model and leaves the answer to the caller. Otherwise the job
    // carries its piece queue and the result that generate fills after the last piece.
    if (!engine_) return std::nullopt;
    const long long id = next_job_id_++;
    TextJob job{id, std::make_shared<PieceQueue>(loop_.get_executor()), std::make_shared<TextJobResult>()};
    responses_[id] = job.pieces;
    stop_flags_[id] = std::make_shared<std::atomic<bool>>(false);
    // The system prompt and input stay empty because generate uses the request's own messages or
    // prompt instead.
    queue_.push_back(Job{id, "", "", request, job.result});
    InferenceStats::queued(kBackendName, 1);
    queue_wake_.cancel();
    return job;
}

asio::awaitable<BackendAnswer> LlamaCppManager::stop(std::optional<long long> job_id) {
    // An absent id or 0 stops every job. An id missing from the map is either unknown or belongs
    // to a job that has ended and been erased.
    if (job_id && *job_id != 0) {
        const std::string id = std::to_string(*job_id);
        const auto flag = stop_flags_.find(*job_id);
        if (flag == stop_flags_.end()) co_return BackendAnswer{404, "job_id " + id + " not found or is already stop"};
        flag->second->store(true);
        co_return BackendAnswer{200, "Stopped job " + id};
    }
    for (auto& [id, flag] : stop_flags_) flag->store(true);
    co_return BackendAnswer{200, "Stopped All jobs"};
}

asio::awaitable<void> LlamaCppManager::process_loop() {
    for (;;) {
        // as_tuple turns a cancel's aborted status into a value instead of an exception. The queue
        // is checked again after every wake, whatever woke it.
        while (queue_.empty()) {
            queue_wake_.expires_at(asio::steady_timer::time_point::max());
            co_await queue_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        const Job job = std::move(queue_.front());
        queue_.pop_front();
        InferenceStats::queued(kBackendName, -1);
        const auto pieces = responses_.find(job.id);
        const auto flag = stop_flags_.find(job.id);
        if (pieces == responses_.end() || flag == stop_flags_.end()) continue;
        // Copies made first: GCC 12 mishandles temporaries inside a co_await expression.
        std::shared_ptr<PieceQueue> job_pieces = pieces->second;
        std::shared_ptr<std::atomic<bool>> job_flag = flag->second;
        InferenceStats::running(kBackendName, 1);
        // Only one job is awaited at a time, so jobs run strictly in queue order.
        co_await generate(job, std::move(job_pieces), std::move(job_flag));
        InferenceStats::running(kBackendName, -1);
        // An ended job is forgotten: its stream holds its own queue, and a stop for it finds nothing to stop.
        responses_.erase(job.id);
        stop_flags_.erase(job.id);
    }
}

asio::awaitable<void> LlamaCppManager::generate(const Job& job, std::shared_ptr<PieceQueue> pieces,
                                                std::shared_ptr<std::atomic<bool>> stop_flag) {
    // Taken when the job starts; a null pointer means the model was unloaded before this job's
    // turn.
    const std::shared_ptr<LlamaEngine> engine = engine_;
    // The settings from load are the defaults. A text job overrides each field it sets, and its
    // messages replace the system and user pair.
    SamplingSettings sampling{settings_.temperature, settings_.top_p, settings_.maximum_tokens};
    std::vector<ChatMessage> messages = {{"system", job.system_prompt}, {"user", job.input}};
    if (job.text_job) {
        sampling.temperature = job.text_job->temperature.value_or(sampling.temperature);
        sampling.top_p = job.text_job->top_p.value_or(sampling.top_p);
        sampling.maximum_tokens = job.text_job->max_tokens.value_or(sampling.maximum_tokens);
        messages = job.text_job->messages;
    }
    const std::shared_ptr<TextJobResult> result = job.result;
    const asio::any_io_executor loop = loop_.get_executor();
    // Posted in order from the one generation thread, so the loop appends them in the same order.
    const auto post_piece = [&loop, &pieces](std::string piece) {
        asio::post(loop, [pieces, piece = std::move(piece)]() mutable { pieces->push(std::move(piece)); });
    };
    co_await run_blocking(generation_, [&] {
        const auto started = std::chrono::steady_clock::now();
        long long count = 0;
        GenerationUsage usage;
        std::optional<std::string> failure;
        try {
            if (!engine) throw EngineError("RuntimeError", "The model was unloaded before this job's turn");
            if (!stop_flag->load()) {
                const auto stop = [&stop_flag] { return stop_flag->load(); };
                const auto on_piece = [&](std::string piece) {
                    ++count;
                    post_piece(std::move(piece));
                };
                // A text job with a raw prompt skips the chat template; every other job formats
                // messages.
                usage = job.text_job && job.text_job->prompt
                            ? engine->generate_text(*job.text_job->prompt, sampling, stop, on_piece)
                            : engine->generate_chat(messages, sampling, stop, on_piece);
            }
        } catch (const EngineError& error) {
            failure = error.kind + ": " + error.what();
        } catch (const std::exception& error) {
            failure = std::string("RuntimeError: ") + error.what();
        }
        // Measured even for a failed or stopped job, so its count and time still reach the
        // statistics.
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        InferenceStats::finished(kBackendName, count, seconds.count());
        // A plain stream gets an error line and the footer as pieces. A text job gets neither; its
        // usage and failure are stored on the result instead.
        if (result) {
            // The OpenAI-compatible answer tells the usage and a failure in its own form, after the pieces.
            asio::post(loop, [result, usage, failure] {
                result->usage = usage;
                result->error = failure;
            });
        } else {
            if (failure) post_piece("[ERROR] " + *failure + "\n");
            post_piece(footer(count, seconds.count()));
        }
        // Posted last, after every piece and the result update, so both are in place before next()
        // reports the end.
        asio::post(loop, [pieces] { pieces->close(); });
    });
}

std::optional<long long> LlamaCppManager::get_model_layers(const std::string& chosen_model) {
    const auto gguf = point_to_gguf_model(chosen_model);
    const std::optional<long long> layers = gguf ? read_block_count(gguf->string()) : std::nullopt;
    // A missing file or count resets the remembered value to none, so the next load keeps its
    // requested offload unchanged.
    max_layer_.store(layers ? *layers : kNoLayerCount);
    return layers;
}

boost::json::object LlamaCppManager::recommand_tool(const std::string& path) {
    // A path that does not resolve to a GGUF file is sent to the other backend, with no layer or
    // thread advice.
    if (!point_to_gguf_model(path)) return boost::json::object{{"text_to_text_type", "transformers"}};
    const auto layers = get_model_layers(path);
    const auto cores = get_user_cpu_thread(machine_);
    boost::json::object answer;
    answer["text_to_text_type"] = "llamacpp";
    answer["gpu_offload"] = layers ? boost::json::value(*layers) : boost::json::value(nullptr);
    answer["n_threads"] = cores ? boost::json::value(*cores) : boost::json::value(nullptr);
    return answer;
}

}  // namespace rigd::inference
