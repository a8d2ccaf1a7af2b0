#pragma once
// What the chat keeps for the life of the service: at most one chat, and the lock that makes start, question
// and stop take turns. Loop only.

#include <memory>

#include "chat/chat_process.hpp"
#include "common/async_lock.hpp"

namespace rigd::chat {

struct ChatModule {
    explicit ChatModule(boost::asio::any_io_executor executor) : turns(std::move(executor)) {}
    AsyncLock turns;
    std::unique_ptr<ChatInferencingProcess> chat;  // absent until /start_chat, and after /stop_chat
};

}  // namespace rigd::chat
