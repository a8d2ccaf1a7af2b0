#pragma once
// What RAG keeps for the life of the service: at most one engine (absent until the first start; a stop keeps it,
// without models), and the lock that makes starts and stops take turns. Loop only.

#include <memory>

#include "common/async_lock.hpp"
#include "rag/rag_process.hpp"

namespace rigd::rag {

struct RagModule {
    explicit RagModule(boost::asio::any_io_executor executor) : turns(std::move(executor)) {}
    AsyncLock turns;
    std::unique_ptr<RAGProcess> raging;
};

}  // namespace rigd::rag
