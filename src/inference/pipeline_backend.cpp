/*
 * Load, stop and unload shared by the image and video backends. Load starts the helper through the
 * base class with the chosen model, then records the save folder and permits it for serving. Stop
 * forgets the folder and releases the helper with this backend's grace time, and unload is a stop
 * with a plain success text.
 */
#include "inference/pipeline_backend.hpp"

#include <boost/json.hpp>

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The helper's error kind when the pipeline could not be loaded.
constexpr const char* kLoadErrorKind = "PipelineLoadError";

}  // namespace

// An absent value becomes JSON null, so the helper sees the key either way.
bj::value number_or_null(const std::optional<long long>& value) {
    return value ? bj::value(*value) : bj::value(nullptr);
}

PipelineBackend::PipelineBackend(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings,
                                 files::PermittedFolders& permitted, Texts texts,
                                 std::chrono::milliseconds finish_grace)
    : HelperBackend(loop, workers, settings, texts.module),
      permitted_(permitted),
      texts_(std::move(texts)),
      finish_grace_(finish_grace) {}

asio::awaitable<BackendAnswer> PipelineBackend::load(const LoadModel& request) {
    // Without a folder nothing is started, and the answer is a 404 with the backend's text.
    if (!request.save_path) co_return BackendAnswer{404, texts_.no_save_path};
    const LoadFields fields = [&request](const runtime::RuntimeEnvironment&) {
        return bj::object{{"model", *request.Chosen_Model}};
    };
    const std::string& prefix = texts_.load_failure_prefix;
    // An error of the pipeline-load kind reads as the prefix plus its text; any other kind is
    // tagged with its kind in brackets.
    const LoadFailure failure = [&prefix](const runtime::HelperError& error) {
        return error.kind == kLoadErrorKind ? prefix + error.text : "[" + error.kind + "]" + error.text;
    };
    bj::object reply;
    const std::optional<BackendAnswer> refused = co_await start_and_load(request.Chosen_Model, fields, failure, reply);
    if (refused) co_return *refused;
    // The folder is recorded only after the helper loaded, so a refused load leaves save_path_
    // untouched.
    save_path_ = std::filesystem::path(*request.save_path);
    permitted_.add(*save_path_);  // the application shows what is made there through /file/...
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> PipelineBackend::stop(std::optional<long long>) {
    save_path_.reset();
    co_await release(finish_grace_, false);
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

asio::awaitable<BackendAnswer> PipelineBackend::unload() {
    const BackendAnswer stopped = co_await stop(std::nullopt);
    if (stopped.status != 200) co_return stopped;
    co_return BackendAnswer{200, "Success"};
}

}  // namespace rigd::inference
