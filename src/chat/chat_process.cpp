/*
 * Drives one chat's helper process. The constructor keeps the settings with "~" expanded. load
 * checks the kind, activates the validation environment, starts a "chat" helper and sends it one
 * "load" call, and keeps the helper in helper_ only when that call succeeds. ask and release both
 * go through the kept helper, so ask refuses until a load has succeeded and again after release.
 * The chat routes make load, ask and release take turns under one lock.
 */
#include "chat/chat_process.hpp"

#include <array>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/home_relative.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::chat {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The four validation types load accepts; any other string makes load fail before a process is
// started.
constexpr std::array<std::string_view, 4> kKinds = {"text-to-text", "text-to-image", "text-to-video",
                                                    "image-text-to-text"};
// Checked only for "text-to-text"; the other kinds load whatever Finetune_type holds.
constexpr std::array<std::string_view, 3> kFinetuneTypes = {"full", "freeze", "lora"};
// A helper between questions has nothing under way.
constexpr auto kReleaseGrace = std::chrono::seconds(10);

// Linear scan with exact, case-sensitive comparison, so "LoRA" does not match "lora".
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, const std::string& text) {
    for (const auto name : names) {
        if (name == text) return true;
    }
    return false;
}

}  // namespace

ChatInferencingProcess::ChatInferencingProcess(const ChatSetDTO& settings, const Settings& service_settings)
    : settings_(settings), service_settings_(service_settings) {
    // Expanded once here, so load sends the helper the expanded paths; the other fields are kept
    // as given.
    settings_.Chosen_Model = home_relative(settings.Chosen_Model, service_settings.home());
    settings_.Chosen_Adapter = home_relative(settings.Chosen_Adapter, service_settings.home());
}

ChatInferencingProcess::~ChatInferencingProcess() = default;  // a helper still running is killed with its tree

asio::awaitable<bool> ChatInferencingProcess::load(asio::any_io_executor executor, asio::thread_pool& workers) {
    const std::string& kind = settings_.validation_type;
    // Example: kind "text-to-image" passes with any Finetune_type, while kind "text-to-text" with
    // Finetune_type "qlora" is refused.
    if (!is_one_of(kKinds, kind) || (kind == "text-to-text" && !is_one_of(kFinetuneTypes, settings_.Finetune_type))) {
        diag::print("Chat: no model loaded for validation_type " + kind + " and Finetune_type " +
                    settings_.Finetune_type);
        co_return false;
    }
    std::string failure;
    // failure is filled only when no environment comes back, and it is then the reason printed.
    const std::optional<runtime::RuntimeEnvironment> environment =
        co_await runtime::activate_validation_environment(workers, service_settings_, failure);
    if (!environment) {
        diag::print("Chat: " + failure);
        co_return false;
    }
    // On start_error nothing is stored in helper_.
    auto [helper, start_error] =
        runtime::HelperProcess::start(executor, runtime::runtime_helper(service_settings_, *environment, "chat"));
    if (start_error) {
        diag::print("Chat: cannot start the model runtime " + environment->python.string() + ": " +
                    start_error.message());
        co_return false;
    }
    // gpu_maker comes from the activated environment, not from the request.
    const bj::object fields{{"kind", kind},
                            {"finetune_type", settings_.Finetune_type},
                            {"model", settings_.Chosen_Model},
                            {"adapter", settings_.Chosen_Adapter},
                            {"maximum_tokens", settings_.maximum_tokens},
                            {"top_p", settings_.top_p},
                            {"temperature", settings_.temperature},
                            {"gpu_maker", environment->gpu_maker}};
    const bj::object reply = co_await helper->call("load", fields);
    if (const auto error = runtime::error_of(reply)) {
        diag::print("Chat: the model did not load: [" + error->kind + "] " + error->text);
        // Shut down here because the helper is not yet in helper_, so nothing else would end it.
        co_await helper->shutdown(kReleaseGrace);
        co_return false;
    }
    // Stored only after a successful load, so ask finds a helper only when a model is in it.
    helper_ = helper;
    co_return true;
}

asio::awaitable<ChatAnswer> ChatInferencingProcess::ask(const ChatInferenseDTO& question) {
    // Also covers a helper that died after loading; the question is refused without a call.
    if (!helper_ || !helper_->alive()) co_return ChatAnswer{false, nullptr, "No chat model is loaded"};
    const std::string output_dir = service_settings_.load_finetune_path("default_output_path").value();
    // Defaulted members are read through *, so fields left out of the request go out with their
    // defaults, for example width and height 480.
    bj::object fields{{"kind", *question.validation_type},
                      {"input", *question.Input},
                      {"prompt", settings_.prompt},
                      {"width", *question.width},
                      {"height", *question.height},
                      {"video_runtime", *question.video_runtime},
                      {"fps", *question.fps},
                      {"output_dir", output_dir}};
    // A missing image_path is sent as JSON null rather than left out, so the key is always
    // present.
    fields["image_path"] = question.image_path ? bj::value(*question.image_path) : bj::value(nullptr);
    const bj::object reply = co_await helper_->call("ask", fields);
    if (const auto error = runtime::error_of(reply)) co_return ChatAnswer{false, nullptr, error->text};
    const bj::value* result = reply.if_contains("result");
    // A reply with no "result" key still counts as success, with a null result.
    co_return ChatAnswer{true, result != nullptr ? *result : bj::value(nullptr), ""};
}

asio::awaitable<bool> ChatInferencingProcess::release() {
    // Moving the pointer out empties helper_ before the await, so an ask arriving while shutdown
    // runs is refused.
    const std::shared_ptr<runtime::HelperProcess> helper = std::move(helper_);
    // Releasing a chat that never loaded succeeds with nothing to do.
    if (!helper) co_return true;
    co_await helper->shutdown(kReleaseGrace);
    co_return true;
}

}  // namespace rigd::chat
