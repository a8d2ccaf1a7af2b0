#pragma once
// A text generation asked through the OpenAI-compatible routes, run by the loaded text backend with its other jobs
// (same queue, same job ids, stoppable by /stop_inference): chat messages or a plain prompt, with the request's own
// sampling. Its pieces go to the queue, which closes at the end; the result is filled before that.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/llama_engine.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {

struct TextJobRequest {
    std::vector<ChatMessage> messages;  // a chat; empty for a completion
    std::optional<std::string> prompt;  // a completion's text, given as it is
    std::optional<double> temperature;  // each absent one: the load's setting
    std::optional<double> top_p;
    std::optional<long long> max_tokens;
};

struct TextJobResult {
    GenerationUsage usage;
    std::optional<std::string> error;  // "<kind>: <text>" when the generation failed
};

struct TextJob {
    long long id = 0;
    std::shared_ptr<PieceQueue> pieces;
    std::shared_ptr<TextJobResult> result;
};

}  // namespace rigd::inference
