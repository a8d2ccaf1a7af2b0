#pragma once
// A GGUF model loaded through llama.cpp with its context, and what the service asks of it: a streamed chat
// completion, and the layer count read from a file's metadata without its weights. An engine is used by one
// thread at a time (the one generation thread); loading and the metadata read may run on any thread.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rigd::inference {

// A failure of the library, with the short name of its kind ("ValueError" for a prompt the context cannot
// hold, "RuntimeError" for the others).
struct EngineError : std::runtime_error {
    EngineError(std::string kind_name, const std::string& text) : std::runtime_error(text), kind(std::move(kind_name)) {}
    std::string kind;
};

struct EngineSettings {
    int n_gpu_layers = 0;  // -1: every layer, the output layers included
    std::optional<int> n_threads;
    unsigned n_ctx = 16384;
    unsigned n_batch = 512;
};

struct SamplingSettings {
    double temperature = 0.8;  // 0 or less: always the most likely token
    double top_p = 0.9;
    long long maximum_tokens = 500;  // 0 or less: until the context is full
};

struct ChatMessage {
    std::string role;
    std::string content;
};

// What one generation used: its prompt's tokens, the tokens it generated, and why it ended ("stop": an
// end-of-generation token or a stop request; "length": the token limit or the full context).
struct GenerationUsage {
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    std::string finish_reason = "stop";
};

class LlamaEngine {
public:
    // Throws EngineError when the file cannot be loaded or the context made.
    static std::unique_ptr<LlamaEngine> load(const std::string& gguf_path, const EngineSettings& settings);
    ~LlamaEngine();
    LlamaEngine(const LlamaEngine&) = delete;
    LlamaEngine& operator=(const LlamaEngine&) = delete;

    // The messages formatted by the model's chat template (ChatML when it has none the library knows), then
    // one token at a time until an end-of-generation token, the token limit or a true `stop()` (asked before
    // each piece): every piece of text goes to `on_piece` as valid UTF-8, a character never split between two
    // pieces and bytes that make no character dropped.
    // Each call starts from an empty context. Throws EngineError.
    GenerationUsage generate_chat(const std::vector<ChatMessage>& messages, const SamplingSettings& sampling,
                                  const std::function<bool()>& stop, const std::function<void(std::string)>& on_piece);
    // The same for a plain text prompt, given to the model as it is (no chat template).
    GenerationUsage generate_text(const std::string& prompt, const SamplingSettings& sampling,
                                  const std::function<bool()>& stop, const std::function<void(std::string)>& on_piece);

    struct Impl;

private:
    GenerationUsage generate_tokens(const std::string& prompt_text, const SamplingSettings& sampling,
                                    const std::function<bool()>& stop,
                                    const std::function<void(std::string)>& on_piece);
    explicit LlamaEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The value of the first metadata key, in stored order, whose name contains "block_count", read from the file's
// metadata alone (the vocabulary and the weights are never read). Absent when the file has none, it is no whole
// number or the file cannot be read; a failure is written to the diagnostics.
std::optional<long long> read_block_count(const std::string& gguf_path);

}  // namespace rigd::inference
