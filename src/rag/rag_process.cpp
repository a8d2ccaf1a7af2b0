/*
 * Runs a RAG engine as a runtime helper process. The constructor fixes the request's paths; start
 * launches the helper in the validation environment and asks it to ingest and load. ask streams
 * the helper's answer pieces into an HTTP body, and release ends the helper. A helper is kept in
 * helper_ only after a start whose result text equals kStarted. While no living helper is kept,
 * ask answers with kInferenceFailed alone.
 */
#include "rag/rag_process.hpp"

#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "inference/piece_queue.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::rag {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr const char* kNoTextModel = "Unsuccessfully start RAG : You haven't choose the text embedding model";
constexpr const char* kStartFailed = "Unsuccessfully start RAG : ";
// Time a helper gets to exit after the unload notice before its process tree is killed.
constexpr auto kReleaseGrace = std::chrono::seconds(10);

// Absent request fields go to the helper as JSON null.
bj::value optional_text(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}


}  // namespace

std::string expand_home(const std::string& path, const std::string& home) {
    // Only "~" alone or a leading "~/" is expanded; "~user/x" and a "~" elsewhere stay as they
    // are. "~/models" with home "/home/a" gives "/home/a/models".
    if (path == "~") return home;
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    return path;
}

RAGProcess::RAGProcess(const RagStartDTO& request) : request_(request) {
    const char* home = std::getenv("HOME");
    // Without HOME, every path is kept as given.
    if (home == nullptr) return;
    for (std::optional<std::string>* path :
         {&request_.FileFolder, &request_.Chosen_Model, &request_.Chosen_Text_Embedding_Model,
          &request_.Chosen_Audio_Embedding_Model, &request_.Chosen_Image_Embedding_Model,
          &request_.Chosen_Video_Embedding_Model}) {
        if (*path) **path = expand_home(**path, home);
    }
}

RAGProcess::~RAGProcess() = default;  // a helper still running is killed with its tree

asio::awaitable<StartOutcome> RAGProcess::start(asio::any_io_executor executor, asio::thread_pool& workers,
                                                const Settings& settings) {
    // A missing or empty text embedding model ends the start before any environment or process is
    // touched.
    if (!request_.Chosen_Text_Embedding_Model || request_.Chosen_Text_Embedding_Model->empty()) {
        co_return StartOutcome{kNoTextModel, ""};
    }
    std::string failure;
    const std::optional<runtime::RuntimeEnvironment> environment =
        co_await runtime::activate_validation_environment(workers, settings, failure);
    // Failures here come back as an outcome, which the route answers as "Result". Helper errors
    // instead come back as break_off, which it answers as "ErrorMessage".
    if (!environment) co_return StartOutcome{kStartFailed + failure, ""};
    auto [helper, start_error] = runtime::HelperProcess::start(executor, runtime::runtime_helper(settings, *environment, "rag"));
    if (start_error) {
        co_return StartOutcome{
            std::string(kStartFailed) + "Cannot start the model runtime " + environment->python.string() + ": " +
                start_error.message(),
            ""};
    }
    // response_mode goes out as its enum name, with "tree_summarize" for a value that has no name.
    const bj::object fields{
        {"folder", optional_text(request_.FileFolder)},
        {"datasets_folder", settings.load_finetune_path("default_datasets_path").value()},
        {"model", optional_text(request_.Chosen_Model)},
        {"text_model", optional_text(request_.Chosen_Text_Embedding_Model)},
        {"audio_model", optional_text(request_.Chosen_Audio_Embedding_Model)},
        {"image_model", optional_text(request_.Chosen_Image_Embedding_Model)},
        {"video_model", optional_text(request_.Chosen_Video_Embedding_Model)},
        {"temperature", *request_.temperature},
        {"max_new_tokens", *request_.max_new_tokens},
        {"response_mode", boost::describe::enum_to_string(*request_.response_mode, "tree_summarize")},
        {"similarity_top_k", *request_.similarity_top_k},
        {"prompt", request_.prompt},
        {"gpu_maker", environment->gpu_maker}};
    // call returns only the helper's final message, an error or one with "end" true.
    const bj::object reply = co_await helper->call("start", fields);
    // On a helper error the helper is shut down, so a failed start leaves nothing running.
    if (const auto error = runtime::error_of(reply)) {
        co_await helper->shutdown(kReleaseGrace);
        co_return StartOutcome{std::nullopt, error->text};
    }
    const bj::value* result = reply.if_contains("result");
    // A missing or non-string result counts as an empty outcome, which never equals kStarted.
    const std::string outcome = result != nullptr && result->is_string() ? std::string(result->get_string()) : "";
    // The untrimmed text must equal kStarted exactly for the helper to be kept. Any other outcome
    // shuts the helper down, and the client receives the text trimmed.
    if (outcome == kStarted) {
        helper_ = helper;
    } else {
        co_await helper->shutdown(kReleaseGrace);
    }
    co_return StartOutcome{trimmed(outcome), ""};
}

http::Response RAGProcess::ask(asio::any_io_executor executor, const RagInferenseDTO& question) {
    // The queue exists before the helper is asked, so the body can read it however the helper's
    // messages interleave with the response.
    auto pieces = std::make_shared<inference::PieceQueue>(executor);
    if (!helper_ || !helper_->alive()) {
        // Without a live helper, the stream carries only the failure text and ends.
        pieces->push(kInferenceFailed);
        pieces->close();
    } else {
        const bj::object fields{
            {"input", *question.Input}, {"max_distance", *question.max_distance}, {"max_results", *question.max_results}};
        helper_->send("ask", fields, [pieces](const bj::object& message) {
            // Non-empty string pieces are passed on as they come, and empty ones are dropped.
            if (const bj::value* piece = message.if_contains("piece"); piece != nullptr && piece->is_string()) {
                if (!piece->get_string().empty()) pieces->push(std::string(piece->get_string()));
                return;
            }
            if (const auto error = runtime::error_of(message)) {
                diag::print("RAG question failed: [" + error->kind + "] " + error->text);
                pieces->push(kInferenceFailed);
            } else {
                // Any message that is neither a piece nor an error ends the answer with "
                // action:finish".
                pieces->push(" action:finish");
            }
            // The queue is closed after every such message, so the body loop below ends.
            pieces->close();
        });
    }
    return http::Response::stream("text/event-stream; charset=utf-8",
                                  [pieces](http::BodyWriter& writer) -> asio::awaitable<void> {
                                      while (auto piece = co_await pieces->next()) {
                                          const bool sent = co_await writer.write(*piece);
                                          // A failed write means the client left; the loop stops
                                          // reading, while the listener may still push into the
                                          // queue.
                                          if (!sent) break;
                                      }
                                  });
}

asio::awaitable<void> RAGProcess::release() {
    // helper_ is moved out first, so ask sees no helper from now on and a second release finds
    // nothing to end.
    const std::shared_ptr<runtime::HelperProcess> helper = std::move(helper_);
    if (helper) co_await helper->shutdown(kReleaseGrace);
}

}  // namespace rigd::rag
