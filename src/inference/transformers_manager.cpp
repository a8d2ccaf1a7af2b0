/*
 * Runs text generation through one helper process and keeps the job bookkeeping on this side. load
 * starts the helper with the model fields, then keeps the sampling settings and system prompt that
 * later jobs use. inference and submit_text_job each build a Job with a piece queue, and start_job
 * files it in jobs_ and sends "generate". The helper's replies come back through on_message, which
 * pushes pieces into the queue and, on the final message, fills the usage or writes the footer,
 * closes the queue and erases the job. stop and unload end streams through stop_job, which also
 * tells the helper to stop.
 */
#include "inference/transformers_manager.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "common/home_relative.hpp"
#include "common/worker_pool.hpp"
#include "inference/inference_base.hpp"
#include "inference/inference_stats.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
const std::string kBackendName = "transformers";
// Passed to release() when unload ends the helper.
constexpr auto kUnloadGrace = std::chrono::seconds(10);

// Empty text also counts as blank, because find_first_not_of returns npos for it.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Flushes file data to disk first, so the drop that follows can release all of it.
void sync_and_clean_caches() {
    ::sync();
    clean_caches();
}

}  // namespace

// A zero or negative duration gives "0.0", which avoids a division by zero. For example, 25 pieces
// in 2 s print as "12.50" and the trim loop leaves "12.5". Zero pieces print as "0.00" and become
// "0.0". The loop keeps the digit after the point, so "%.2f" always leaves at least "x.x".
std::string rate_text(long long pieces, double seconds) {
    if (seconds <= 0) return "0.0";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(pieces) / seconds);
    std::string rate = text;
    while (rate.back() == '0' && rate[rate.size() - 2] != '.') rate.pop_back();
    return rate;
}

TransformersManager::TransformersManager(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings)
    : HelperBackend(loop, workers, settings, "text_generation") {}

// Every optional that is dereferenced here (model, finetune type, top_p, temperature,
// maximum_tokens) must be present in the request. The adapter alone may be missing, and it is then
// sent as null.
asio::awaitable<BackendAnswer> TransformersManager::load(const LoadModel& request) {
    const std::filesystem::path home = settings_.home();
    const LoadFields fields = [&request, &home](const runtime::RuntimeEnvironment&) {
        bj::object fields{{"model", home_relative(*request.Chosen_Model, home)},
                          {"finetune_type", request.Finetune_type->value},
                          {"maximum_tokens", *request.maximum_tokens}};
        fields["adapter"] =
            request.Chosen_Adapter ? bj::value(home_relative(*request.Chosen_Adapter, home)) : bj::value(nullptr);
        return fields;
    };
    // A helper failure becomes "[kind]text" in the refused answer.
    const LoadFailure failure = [](const runtime::HelperError& error) {
        return "[" + error.kind + "]" + error.text;
    };
    bj::object reply;
    const std::optional<BackendAnswer> refused = co_await start_and_load(request.Chosen_Model, fields, failure, reply);
    if (refused) co_return *refused;
    job_settings_ = JobSettings{*request.top_p, *request.temperature, *request.maximum_tokens,
                                request.prompt.value_or("")};
    // Only the last path component is reported. For example, "models/foo" gives "foo".
    model_name_ = std::filesystem::path(home_relative(*request.Chosen_Model, home)).filename().string();
    // The cache flag is raised while a model is held. Both unload and on_helper_lost lower it.
    telemetry::RamDTO::show_cache.store(true);
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> TransformersManager::unload() {
    // Streams are stopped before release(), because stop_job only notifies the helper while
    // holds_model() is still true. Jobs whose client already left are not touched here.
    for (auto& [id, job] : jobs_) {
        if (job->streaming) stop_job(*job);
    }
    job_settings_ = JobSettings{};
    // Ending the helper hands back every byte of host and GPU memory it held.
    co_await release(kUnloadGrace, true);
    telemetry::RamDTO::show_cache.store(false);
    // The three sync-and-drop rounds run on the worker pool, so the event loop never waits on disk
    // flushes.
    co_await run_blocking(workers_, [] {
        for (int i = 0; i < 3; ++i) sync_and_clean_caches();
    });
    co_return BackendAnswer{200, "Success"};
}

http::Response TransformersManager::inference(const PromptRequest& request) {
    // Without a model the answer is a plain JSON string, not an event stream.
    if (!holds_model()) return http::Response::json(bj::string("You didn't set model!"));
    auto job = std::make_shared<Job>();
    job->pieces = std::make_shared<PieceQueue>(loop_.get_executor());
    // The system prompt is joined to the input with no separator between them.
    const bj::object fields{{"prompt", job_settings_.system_prompt + request.Input},
                            {"temperature", job_settings_.temperature},
                            {"top_p", job_settings_.top_p},
                            {"maximum_tokens", job_settings_.maximum_tokens}};
    const long long id = start_job(job, fields);

    // A client that goes away stops reading; the generation runs on until it ends or a stop names it.
    http::Response response = http::Response::stream(kEventStream, [job](http::BodyWriter& writer) -> asio::awaitable<void> {
        while (auto piece = co_await job->pieces->next()) {
            const bool sent = co_await writer.write(*piece);
            if (!sent) break;
        }
        job->streaming = false;
    });
    // The id in this header is the one a client passes to stop().
    response.set_header("X-Job-Id", std::to_string(id));
    return response;
}

long long TransformersManager::start_job(std::shared_ptr<Job> job, const bj::object& fields) {
    // Ids start at 1 and only grow, so an id is never given to two jobs.
    const long long id = next_job_id_++;
    jobs_[id] = job;
    // This +1 is balanced by the -1 in on_message when the helper's final message arrives.
    InferenceStats::running(kBackendName, 1);
    job->request_id = helper().send("generate", fields, [this, alive = std::weak_ptr<bool>(alive_), id](
                                                            const bj::object& message) {
        // The weak pointer makes a reply that arrives after alive_ is gone do nothing, so `this`
        // is never used then.
        if (alive.lock()) on_message(id, message);
    });
    return id;
}

std::optional<TextJob> TransformersManager::submit_text_job(const TextJobRequest& request) {
    if (!holds_model()) return std::nullopt;
    auto job = std::make_shared<Job>();
    job->pieces = std::make_shared<PieceQueue>(loop_.get_executor());
    job->result = std::make_shared<TextJobResult>();
    // Values given in the request override the settings stored at load. Unlike inference, no
    // system prompt is prepended here.
    bj::object fields{{"temperature", request.temperature.value_or(job_settings_.temperature)},
                      {"top_p", request.top_p.value_or(job_settings_.top_p)},
                      {"maximum_tokens", request.max_tokens.value_or(job_settings_.maximum_tokens)}};
    // A prompt takes precedence, and the chat messages are sent only when no prompt is given.
    if (request.prompt) {
        fields["prompt"] = *request.prompt;
    } else {
        bj::array messages;
        for (const ChatMessage& message : request.messages) {
            messages.push_back(bj::object{{"role", message.role}, {"content", message.content}});
        }
        fields["messages"] = std::move(messages);
    }
    const long long id = start_job(job, fields);
    return TextJob{id, job->pieces, job->result};
}

void TransformersManager::on_message(long long job_id, const bj::object& message) {
    const auto found = jobs_.find(job_id);
    // A reply for a job that was already erased is ignored.
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    if (const bj::value* piece = message.if_contains("piece"); piece != nullptr && piece->is_string()) {
        std::string text(piece->get_string());
        // Blank pieces are left out of /inference's answers; an OpenAI answer keeps every character.
        if (!job.streaming || (is_blank(text) && !job.result)) return;
        // The rate clock starts at the first counted piece, not at the request, so time spent on
        // the prompt is left out.
        if (job.counted++ == 0) job.first_piece = std::chrono::steady_clock::now();
        job.pieces->push(std::move(text));
        return;
    }
    // The final message: "end", or "error" (a failure inside the generation, or the helper's end).
    job.generating = false;
    if (job.result) {
        if (const auto error = runtime::error_of(message)) {
            job.result->error = error->kind + ": " + error->text;
        } else {
            // A token count that is missing or not an int64 reads as 0.
            const auto count = [&message](const char* name) {
                const bj::value* value = message.if_contains(name);
                return value != nullptr && value->is_int64() ? value->get_int64() : 0;
            };
            job.result->usage.prompt_tokens = count("prompt_tokens");
            job.result->usage.completion_tokens = count("completion_tokens");
            if (const bj::value* reason = message.if_contains("finish_reason"); reason && reason->is_string()) {
                job.result->usage.finish_reason = std::string(reason->get_string());
            }
        }
        InferenceStats::running(kBackendName, -1);
        InferenceStats::finished(kBackendName, job.counted,
                                 job.counted == 0 ? 0.0
                                                  : std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                                  job.first_piece)
                                                        .count());
        // The queue is closed only if stop_job has not closed it already. Usage or error is set on
        // the result before this point.
        if (job.streaming) job.pieces->close();
        job.streaming = false;
        jobs_.erase(found);
        return;
    }
    InferenceStats::running(kBackendName, -1);
    InferenceStats::finished(kBackendName, job.counted,
                             job.counted == 0 ? 0.0
                                              : std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                              job.first_piece)
                                                    .count());
    // A stream gets, in order: an optional "[ERROR]kind: text" piece, a blank line, and the
    // footer. For example, 30 pieces over 2.4 s give "eval rate: … 12.5 tokens/s action:finish".
    if (job.streaming) {
        if (const auto error = runtime::error_of(message)) job.pieces->push("[ERROR]" + error->kind + ": " + error->text);
        const std::chrono::duration<double> seconds =
            job.counted == 0 ? std::chrono::duration<double>(0) : std::chrono::steady_clock::now() - job.first_piece;
        job.pieces->push("\n\n");
        job.pieces->push("eval rate:            " + rate_text(job.counted, seconds.count()) + " tokens/s action:finish");
        job.pieces->close();
        job.streaming = false;
    }
    jobs_.erase(found);
}

void TransformersManager::stop_job(Job& job) {
    // The helper is told to stop only while the generation runs and a model is held. target is the
    // helper's own request id, not the job id.
    if (job.generating && holds_model()) helper().notify("stop", bj::object{{"target", job.request_id}});
    job.streaming = false;
    // Closing the queue ends the stream loop without any footer.
    job.pieces->close();
}

asio::awaitable<BackendAnswer> TransformersManager::stop(std::optional<long long> job_id) {
    if (job_id) {
        const std::string id = std::to_string(*job_id);
        const auto found = jobs_.find(*job_id);
        if (found == jobs_.end()) co_return BackendAnswer{404, "job_id " + id + " not found"};
        Job& job = *found->second;
        const bool streaming = job.streaming;
        // A generation whose client left still runs: the stop ends it, though no stream is there to end.
        stop_job(job);
        // A job whose client already left is still stopped in the helper, but the answer is 404
        // because it had no stream left to end.
        if (!streaming) co_return BackendAnswer{404, "job_id " + id + " not found"};
        co_return BackendAnswer{200, "Stopped job " + id};
    }
    // Without an id, only jobs still streaming are stopped. Generations whose client left keep
    // running until their end.
    for (auto& [id, job] : jobs_) {
        if (job->streaming) stop_job(*job);
    }
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

void TransformersManager::on_helper_lost(int) {
    // The status is unused. Clearing the settings and the cache flag leaves the backend without a
    // model.
    job_settings_ = JobSettings{};
    telemetry::RamDTO::show_cache.store(false);
}

}  // namespace rigd::inference
