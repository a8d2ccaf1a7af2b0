#pragma once
// One chat: a model of one of four kinds (text, text-to-image, text-to-video, image-and-text-to-text) held by a
// runtime helper of its own, apart from the models of the inference routes, and asked one question at a time.
// The answer (cleaned text, a tagged file name or null) comes whole. Event loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "chat/records.hpp"
#include "common/settings.hpp"
#include "runtime/helper_process.hpp"

namespace rigd::chat {

// What a question got: the helper's result (text or null), or the failure's text.
struct ChatAnswer {
    bool ok = false;
    boost::json::value result;
    std::string failure;
};

class ChatInferencingProcess {
public:
    // The settings of a /start_chat, with "~" expanded in the model and adapter paths.
    ChatInferencingProcess(const ChatSetDTO& settings, const Settings& service_settings);
    ~ChatInferencingProcess();

    // Starts the helper and has it load the model; false (the reason written to the diagnostics) when the kind
    // or fine-tuning type is unknown or the load failed, leaving no helper.
    boost::asio::awaitable<bool> load(boost::asio::any_io_executor executor, boost::asio::thread_pool& workers);
    boost::asio::awaitable<ChatAnswer> ask(const ChatInferenseDTO& question);
    // Ends the helper, which hands back all its memory; false when it had to be killed.
    boost::asio::awaitable<bool> release();

private:
    ChatSetDTO settings_;
    const Settings& service_settings_;
    std::shared_ptr<runtime::HelperProcess> helper_;
};

}  // namespace rigd::chat
