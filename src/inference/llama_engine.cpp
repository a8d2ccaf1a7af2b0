/*
 * Wraps llama.cpp for one model. Load maps the GGUF file, makes a context and attaches thread
 * pools that live as long as the model; generate_chat and generate_text both end in
 * generate_tokens. That routine tokenizes the prompt, clears the context's memory and decodes the
 * prompt in batches. It then samples one token at a time, feeds each back into the context and
 * hands complete UTF-8 text to the caller. Library setup runs once per process and is shared with
 * read_block_count, which reads only a file's GGUF metadata. Each library handle is held by a
 * unique_ptr whose deleter calls the matching free function.
 */
#include "inference/llama_engine.hpp"

#include <ggml-cpu.h>
#include <gguf.h>
#include <llama.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/diagnostics.hpp"
#include "common/utf8.hpp"

namespace rigd::inference {

namespace {

// The library prints to standard error unless told otherwise; the service keeps its own log readable.
void quiet_log(ggml_log_level, const char*, void*) {}

// call_once runs the setup exactly once, even when a load and a metadata read start on two threads
// together.
void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(quiet_log, nullptr);
        llama_backend_init();
    });
}

struct ModelFree {
    void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
    void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
struct ThreadpoolFree {
    void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};
struct BatchFree {
    void operator()(llama_batch_ext* batch) const { llama_batch_ext_free(batch); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;
using BatchPtr = std::unique_ptr<llama_batch_ext, BatchFree>;
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolFree>;

// The buffer starts with room for 32 bytes. When that is too small, the library returns the
// negated size, for example -40 for a 40-byte piece, so the buffer grows to exactly that and the
// call is repeated. A failure on the second call gives an empty string.
std::string token_text(const llama_vocab* vocab, llama_token token) {
    std::string piece(32, '\0');
    int n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
    if (n < 0) {
        piece.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
    }
    piece.resize(static_cast<std::size_t>(std::max(n, 0)));
    return piece;
}

// The buffer is sized at twice the messages' text plus 256 bytes. A result longer than the buffer
// is the full length needed, so one resize and retry are enough. The true argument appends the
// assistant's opening, so the model answers next.
std::string format_chat(const llama_model* model, const std::vector<ChatMessage>& messages) {
    std::vector<llama_chat_message> chat;
    std::size_t total = 0;
    for (const auto& message : messages) {
        // These pointers point into messages, which outlives chat for the whole call.
        chat.push_back({message.role.c_str(), message.content.c_str()});
        total += message.role.size() + message.content.size();
    }
    const auto apply = [&](const char* tmpl) -> std::optional<std::string> {
        std::string text(2 * total + 256, '\0');
        int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, text.data(),
                                              static_cast<int32_t>(text.size()));
        if (n > static_cast<int32_t>(text.size())) {
            text.resize(static_cast<std::size_t>(n));
            n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, text.data(),
                                          static_cast<int32_t>(text.size()));
        }
        if (n < 0) return std::nullopt;
        text.resize(static_cast<std::size_t>(n));
        return text;
    };
    const char* own = llama_model_chat_template(model, nullptr);
    if (own != nullptr) {
        if (auto text = apply(own)) return *text;
    }
    // No template, or one the library cannot apply: the widely used ChatML form.
    if (auto text = apply("chatml")) return *text;
    throw EngineError("RuntimeError", "The chat messages cannot be formatted");
}

// A first call with no output buffer returns the negated token count, for example -57 for 57
// tokens, and the second call fills a vector of exactly that size. The two true arguments add the
// model's special start tokens and parse special-token text found in the prompt.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    const auto length = static_cast<int32_t>(text.size());
    const int32_t needed = -llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true);
    std::vector<llama_token> tokens(static_cast<std::size_t>(std::max(needed, 0)));
    if (llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), true, true) < 0) {
        throw EngineError("RuntimeError", "The prompt cannot be tokenized");
    }
    return tokens;
}

SamplerPtr make_sampler(const SamplingSettings& sampling) {
    SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    // A zero or negative temperature samples greedily and ignores top_p.
    if (sampling.temperature <= 0) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }
    // The library's usual chain, with the run's temperature and nucleus bound.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(static_cast<float>(sampling.top_p), 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(static_cast<float>(sampling.temperature)));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    return chain;
}

}  // namespace

// Declared so the context goes first, then the model, then the thread pools it computes on.
struct LlamaEngine::Impl {
    ThreadpoolPtr threads;
    ThreadpoolPtr batch_threads;
    ModelPtr model;
    ContextPtr context;
    // Tokens per decode call while the prompt is read.
    unsigned n_batch = 512;
};

LlamaEngine::LlamaEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LlamaEngine::~LlamaEngine() = default;

std::unique_ptr<LlamaEngine> LlamaEngine::load(const std::string& gguf_path, const EngineSettings& settings) {
    initialise_library();
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = settings.n_gpu_layers;
    model_params.load_mode = LLAMA_LOAD_MODE_MMAP;  // mapped, never locked in memory
    ModelPtr model(llama_model_load_from_file(gguf_path.c_str(), model_params));
    if (!model) throw EngineError("ValueError", "Failed to load model from file: " + gguf_path);

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = settings.n_ctx;
    context_params.n_batch = settings.n_batch;
    context_params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    // Without a count the library's default is kept. With one, single-token work and batch work
    // use the same count.
    if (settings.n_threads) {
        context_params.n_threads = *settings.n_threads;
        context_params.n_threads_batch = *settings.n_threads;
    }
    ContextPtr context(llama_init_from_model(model.get(), context_params));
    if (!context) throw EngineError("ValueError", "Failed to create llama_context");

    // Thread pools that live as long as the model: without them the library starts its threads anew for every
    // token, and a token costs noticeably more.
    ggml_threadpool_params pool = ggml_threadpool_params_default(llama_n_threads(context.get()));
    ggml_threadpool_params batch_pool = ggml_threadpool_params_default(llama_n_threads_batch(context.get()));
    ThreadpoolPtr batch_threads;
    // Equal parameters mean one pool serves both kinds of work, and batch_threads stays null.
    if (!ggml_threadpool_params_match(&pool, &batch_pool)) {
        batch_threads.reset(ggml_threadpool_new(&batch_pool));
        pool.paused = true;  // the batch pool works first, on the prompt
    }
    ThreadpoolPtr threads(ggml_threadpool_new(&pool));
    // If the pool cannot be made, the context runs without attached pools.
    if (threads) llama_attach_threadpool(context.get(), threads.get(), batch_threads.get());
    // If anything earlier throws, the unique_ptrs free whatever was already made.
    auto impl = std::make_unique<Impl>(
        Impl{std::move(threads), std::move(batch_threads), std::move(model), std::move(context), settings.n_batch});
    return std::unique_ptr<LlamaEngine>(new LlamaEngine(std::move(impl)));
}

GenerationUsage LlamaEngine::generate_chat(const std::vector<ChatMessage>& messages, const SamplingSettings& sampling,
                                           const std::function<bool()>& stop,
                                           const std::function<void(std::string)>& on_piece) {
    return generate_tokens(format_chat(impl_->model.get(), messages), sampling, stop, on_piece);
}

GenerationUsage LlamaEngine::generate_text(const std::string& prompt, const SamplingSettings& sampling,
                                           const std::function<bool()>& stop,
                                           const std::function<void(std::string)>& on_piece) {
    return generate_tokens(prompt, sampling, stop, on_piece);
}

GenerationUsage LlamaEngine::generate_tokens(const std::string& prompt_text, const SamplingSettings& sampling,
                                             const std::function<bool()>& stop,
                                             const std::function<void(std::string)>& on_piece) {
    llama_context* context = impl_->context.get();
    const llama_vocab* vocab = llama_model_get_vocab(impl_->model.get());
    const std::vector<llama_token> prompt = tokenize(vocab, prompt_text);
    const long long n_ctx = llama_n_ctx(context);
    const auto n_prompt = static_cast<long long>(prompt.size());
    // At least one cell must remain for generation: with n_ctx 16384, a 16384-token prompt is
    // refused.
    if (n_prompt >= n_ctx) {
        throw EngineError("ValueError", "Requested tokens (" + std::to_string(n_prompt) +
                                            ") exceed context window of " + std::to_string(n_ctx));
    }
    const long long room = n_ctx - n_prompt;
    // The limit is the smaller of the request and the room left. With 16384 cells and a 1000-token
    // prompt, maximum_tokens 500 allows 500, while 0 allows 15384.
    const long long limit = sampling.maximum_tokens <= 0 ? room : std::min(sampling.maximum_tokens, room);

    // The cells only: zeroing the cache's gigabytes of data would cost a tenth of a second per answer, and cells
    // marked free are never read.
    llama_memory_clear(llama_get_memory(context), false);
    BatchPtr batch(llama_batch_ext_init(context));
    // Each token goes to sequence 0, at consecutive positions starting from first. Only the last
    // token asks for logits, which is all the next sample reads. A non-zero status becomes an
    // EngineError.
    const auto decode = [&](const llama_token* tokens, std::size_t count, llama_pos first) {
        llama_batch_ext_clear(batch.get());
        for (std::size_t i = 0; i < count; ++i) {
            const int32_t index = llama_batch_ext_add_token(batch.get(), 0, tokens[i]);
            const llama_pos position = first + static_cast<llama_pos>(i);
            llama_batch_ext_set_pos(batch.get(), index, &position);
        }
        llama_batch_ext_set_output_logits(batch.get(), static_cast<int32_t>(count) - 1, true);
        if (const int32_t status = llama_process(context, LLAMA_PROCESS_TYPE_DECODE, batch.get()); status != 0) {
            throw EngineError("RuntimeError", "llama_decode returned " + std::to_string(status));
        }
    };
    // The prompt is decoded in chunks of n_batch: 1200 tokens with a batch of 512 go as 512, 512
    // and 176 tokens, at positions 0, 512 and 1024.
    for (std::size_t done = 0; done < prompt.size(); done += impl_->n_batch) {
        const std::size_t count = std::min<std::size_t>(impl_->n_batch, prompt.size() - done);
        decode(prompt.data() + done, count, static_cast<llama_pos>(done));
    }

    const SamplerPtr sampler = make_sampler(sampling);
    GenerationUsage usage{n_prompt, 0, "length"};
    std::string pending;  // bytes of a character still being completed
    auto position = static_cast<llama_pos>(n_prompt);
    // Each round checks stop first, then samples from the last logits. The chosen token is decoded
    // only if another round follows, so the final token is never fed back.
    for (long long generated = 0; generated < limit; ++generated) {
        if (stop()) {
            usage.finish_reason = "stop";
            // A stop returns at once, and any bytes still held in pending are dropped.
            return usage;
        }
        // -1 samples from the last token that produced logits.
        const llama_token token = llama_sampler_sample(sampler.get(), context, -1);
        // An end-of-generation token is neither counted nor shown.
        if (llama_vocab_is_eog(vocab, token)) {
            usage.finish_reason = "stop";
            break;
        }
        ++usage.completion_tokens;
        pending += token_text(vocab, token);
        // A character whose last bytes have not come yet waits for the next token; bytes that can never make
        // one are dropped, so every piece is valid UTF-8.
        const std::size_t whole = pending.size() - utf8_incomplete_tail(pending);
        std::string text = without_invalid_utf8(std::string_view(pending).substr(0, whole));
        // For example, a token ending in the first two bytes of a three-byte character sends
        // everything before those bytes and keeps the two for the next token.
        pending.erase(0, whole);
        if (!text.empty()) on_piece(std::move(text));
        // Breaking here saves a decode whose logits would never be sampled; finish_reason stays
        // "length".
        if (generated + 1 == limit) break;
        decode(&token, 1, position++);
    }
    // Bytes still waiting when generation ends are flushed, minus any that cannot form a
    // character, unless a stop has been asked for meanwhile.
    if (std::string rest = without_invalid_utf8(pending); !rest.empty() && !stop()) on_piece(std::move(rest));
    return usage;
}

std::optional<long long> read_block_count(const std::string& gguf_path) {
    // Any exception, whether from the reader or from the type check below, is written to the
    // diagnostics and turned into an empty answer.
    try {
        initialise_library();  // its logging too: a malformed file is reported here, not on standard error
        // The metadata through ggml's GGUF reader, which refuses a malformed file with an answer instead of
        // stopping the process, and reads no tensor data.
        gguf_init_params params{true, nullptr};
        const std::unique_ptr<gguf_context, decltype(&gguf_free)> file(gguf_init_from_file(gguf_path.c_str(), params),
                                                                       &gguf_free);
        if (!file) throw std::runtime_error("cannot read the GGUF file " + gguf_path);
        const int64_t count = gguf_get_n_kv(file.get());
        for (int64_t i = 0; i < count; ++i) {
            const std::string_view key = gguf_get_key(file.get(), i);
            // Matches by substring, so the key is found whatever prefix it carries, for example
            // any key ending in ".block_count".
            if (key.find("block_count") == std::string_view::npos) continue;
            switch (gguf_get_kv_type(file.get(), i)) {
                // Each integer type converts to long long; only an unsigned 64-bit value above
                // INT64_MAX falls through to the error.
                case GGUF_TYPE_UINT8: return gguf_get_val_u8(file.get(), i);
                case GGUF_TYPE_INT8: return gguf_get_val_i8(file.get(), i);
                case GGUF_TYPE_UINT16: return gguf_get_val_u16(file.get(), i);
                case GGUF_TYPE_INT16: return gguf_get_val_i16(file.get(), i);
                case GGUF_TYPE_UINT32: return gguf_get_val_u32(file.get(), i);
                case GGUF_TYPE_INT32: return gguf_get_val_i32(file.get(), i);
                case GGUF_TYPE_INT64: return gguf_get_val_i64(file.get(), i);
                case GGUF_TYPE_UINT64: {
                    const uint64_t value = gguf_get_val_u64(file.get(), i);
                    if (value > static_cast<uint64_t>(INT64_MAX)) break;
                    return static_cast<long long>(value);
                }
                // A string counts only when all of it is a number with an optional leading minus:
                // "32" is accepted, but "32 " and "" are not.
                case GGUF_TYPE_STRING: {
                    const std::string_view text = gguf_get_val_str(file.get(), i);
                    long long layers = 0;
                    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), layers);
                    if (ec == std::errc{} && end == text.data() + text.size()) return layers;
                    break;
                }
                default:
                    break;
            }
            // The first matching key with any other value type ends the search with an error;
            // later keys are not tried.
            throw std::runtime_error(std::string(key) + " is not a whole number");
        }
        // Reached only when no key name contains block_count.
        return std::nullopt;
    } catch (const std::exception& error) {
        diag::print(std::string("Error reading the layer count: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace rigd::inference
