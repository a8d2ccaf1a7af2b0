/*
 * Creates the ChatModule at start-up and registers the chat's routes on a route group.
 * initialise_chat must run before register_chat, which dereferences services.chat. The three chat
 * routes take module.turns before they touch module.chat. As a result, a start, a question and a
 * stop never overlap, and each sees the chat the previous one left. Request bodies are parsed
 * before the lock is taken. /get_web_url does not use the module and runs on the worker pool.
 */
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "chat/module.hpp"
#include "chat/register.hpp"
#include "chat/web_url.hpp"
#include "common/diagnostics.hpp"
#include "runtime/tensor_library_check.hpp"
#include "service/services.hpp"

namespace rigd::chat {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Answer of /chat_inference and /stop_chat when no chat has been started or the last one was
// stopped.
constexpr const char* kNoChat = "You have not set the Chat model parameters yet!";

// Shape of every chat answer for the route schema; the handlers build the same object directly
// through result().
struct ChatResult {
    bj::value Result;
};
BOOST_DESCRIBE_STRUCT(ChatResult, (), (Result))

struct WebUrl {
    std::string backend_ip;
    long long backend_port = 0;
    std::string client_ip;
};
// Schema of the /get_web_url answer, matching the keys its handler builds.
BOOST_DESCRIBE_STRUCT(WebUrl, (), (backend_ip, backend_port, client_ip))

http::Response result(bj::value value) { return http::Response::json(bj::object{{"Result", std::move(value)}}); }

}  // namespace

void initialise_chat(service::Services& services) {
    // The timing covers only the tensor library check and is printed in whole milliseconds, so
    // 12.7 ms prints as 12.
    const auto started = std::chrono::steady_clock::now();
    const runtime::TensorLibraryCheck check = runtime::check_tensor_library(services.settings);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    // Other outcomes print nothing from this function; past these branches the module is made.
    if (check == runtime::TensorLibraryCheck::no_environment) {
        diag::warning("No validation environment: the chat and the transformer, image and video models cannot load");
    } else if (check == runtime::TensorLibraryCheck::imported) {
        diag::print("The validation environment's tensor library loads (checked in " +
                    std::to_string(static_cast<long long>(took.count())) + " ms)");
    }
    // The lock is bound to the loop's executor, so its waiters resume on the loop that serves the
    // routes.
    services.chat = std::make_unique<ChatModule>(services.loop.get_executor());
}

void register_chat(http::RouteGroup& group, service::Services& services) {
    // The handlers capture these by reference, so services must outlive every request served.
    ChatModule& module = *services.chat;
    const Settings& settings = services.settings;
    asio::io_context& loop = services.loop;
    asio::thread_pool& workers = services.workers;

    // Runs on the workers because outward_address opens a socket synchronously. Without a Host
    // header the port falls back to 8080.
    group.get("/get_web_url", http::blocking_handler(workers, [](http::Request& request) {
        const auto host = request.header("host");
        return http::Response::json(bj::object{{"backend_ip", outward_address()},
                                               {"backend_port", host ? port_of_host(*host) : 8080},
                                               {"client_ip", request.client_address}});
    }))
        .answers<WebUrl>(200)
        .describe("The address other machines reach the service at, and the caller's own");

    group.post("/start_chat", [&module, &settings, &loop, &workers](http::Request& request)
                                  -> asio::awaitable<http::Response> {
        // Parsed before the lock, so a bad body fails without waiting for other chat work.
        const ChatSetDTO record = request.body_as<ChatSetDTO>();
        // The holder lives to the end of the coroutine, so the old chat's release and the new load
        // run under one turn.
        const AsyncLock::Holder turn = co_await module.turns.acquire();
        // The new chat replaces the old one, whose model goes with it.
        if (module.chat) {
            co_await module.chat->release();
            module.chat.reset();
        }
        // Kept even when load fails; a later question then reaches ask, which answers that no
        // model is loaded.
        module.chat = std::make_unique<ChatInferencingProcess>(record, settings);
        const bool loaded = co_await module.chat->load(loop.get_executor(), workers);
        // A failed load still answers 200, with the failure message; the reason goes only to the
        // diagnostics.
        co_return result(loaded ? "Successfully set Chat model" : "Unsuccessfully set Chat model");
    })
        .body<ChatSetDTO>()
        .answers<ChatResult>(200)
        .describe("Load a model into the chat, replacing the one it held");

    group.post("/chat_inference", [&module](http::Request& request) -> asio::awaitable<http::Response> {
        const ChatInferenseDTO question = request.body_as<ChatInferenseDTO>();
        const AsyncLock::Holder turn = co_await module.turns.acquire();
        // Checked under the lock, so a stop that finished just before is seen.
        if (!module.chat) co_return result(kNoChat);
        const std::string& kind = *question.validation_type;
        // Unknown kinds get a null Result without the helper being asked.
        if (kind != "text-to-text" && kind != "text-to-image" && kind != "text-to-video" &&
            kind != "image-text-to-text") {
            co_return result(nullptr);
        }
        const ChatAnswer answer = co_await module.chat->ask(question);
        // A failing ask still answers 200, with the helper's error text after the fixed prefix.
        if (!answer.ok) co_return result(bj::string("Unsuccessfully inference Chat model : " + answer.failure));
        co_return result(answer.result);
    })
        .body<ChatInferenseDTO>()
        .answers<ChatResult>(200)
        .describe("Ask the chat one question; the whole answer comes at once");

    group.get("/stop_chat", [&module](http::Request&) -> asio::awaitable<http::Response> {
        const AsyncLock::Holder turn = co_await module.turns.acquire();
        if (!module.chat) co_return result(kNoChat);
        const bool released = co_await module.chat->release();
        // Dropped whatever release reported, so a later question gets kNoChat.
        module.chat.reset();
        co_return result(released ? "Successfully stop Chat model" : "Unsuccessfully stop Chat model");
    })
        .answers<ChatResult>(200)
        .describe("Release the chat's model");
}

}  // namespace rigd::chat
