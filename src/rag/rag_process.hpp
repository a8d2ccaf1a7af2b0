#pragma once
// The RAG engine: a runtime helper of its own that adds the user's folder to the persistent collections, holds the
// language model and the query engine, and answers questions as a stream. Event loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "http/response.hpp"
#include "rag/records.hpp"
#include "runtime/helper_process.hpp"

namespace rigd::rag {

inline constexpr const char* kStarted = "Successfully start RAG";
inline constexpr const char* kNoEngine = "You have not set the RAG model parameters yet!";
inline constexpr const char* kInferenceFailed = "Unsuccessfully inference RAG model";

// What a start came to: its outcome text, or the text of a break-off without one.
struct StartOutcome {
    std::optional<std::string> outcome;
    std::string break_off;
};

class RAGProcess {
public:
    // The request's paths with a leading "~" made the service process's home ($HOME).
    explicit RAGProcess(const RagStartDTO& request);
    ~RAGProcess();

    // Ingests the folder and loads the models in a new helper; a start that does not succeed leaves no helper.
    boost::asio::awaitable<StartOutcome> start(boost::asio::any_io_executor executor, boost::asio::thread_pool& workers,
                                               const Settings& settings);
    // "<TEXT>", the answer, "</TEXT>", the media pieces and " action:finish"; "Unsuccessfully inference RAG model"
    // when there is nothing to answer with or the answer fails.
    http::Response ask(boost::asio::any_io_executor executor, const RagInferenseDTO& question);
    // Ends the helper, which hands back all its memory.
    boost::asio::awaitable<void> release();

    const RagStartDTO& request() const { return request_; }

private:
    RagStartDTO request_;
    std::shared_ptr<runtime::HelperProcess> helper_;
};

// A leading "~" of a path replaced by `home`.
std::string expand_home(const std::string& path, const std::string& home);

}  // namespace rigd::rag
