#pragma once
// The inference requests, declared once: parsing with field errors, the JSON form and the schema all come from
// these declarations. Plain values; copy them freely.

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/records.hpp"

namespace rigd::inference {

struct InferenceKinds {
    static constexpr std::array<std::string_view, 4> names = {"text-to-text", "text-to-image", "text-to-video",
                                                              "image-text-to-text"};
};
struct TextBackends {
    static constexpr std::array<std::string_view, 3> names = {"llamacpp", "transformers", "ktransformers"};
};
struct FinetuneTypes {
    static constexpr std::array<std::string_view, 3> names = {"full", "freeze", "lora"};
};

// Body of POST /load; every member may be left out.
struct LoadModel {
    http::Defaulted<http::TextChoice<InferenceKinds>> inference_type{std::string("text-to-text")};
    http::Defaulted<http::TextChoice<TextBackends>> text_to_text_type{std::string("transformers")};
    http::Defaulted<http::TextChoice<FinetuneTypes>> Finetune_type{std::string("full")};
    std::optional<std::string> Chosen_Model;
    std::optional<std::string> Chosen_Adapter;
    http::Defaulted<long long> gpu_offload{0};  // layers on the GPU (llama.cpp); -1: all
    http::Defaulted<double> top_p{0.9};
    http::Defaulted<double> temperature{0.8};
    http::Defaulted<long long> maximum_tokens{500};
    std::optional<std::string> prompt;  // the system prompt
    std::optional<long long> n_threads;
    std::optional<std::string> save_path;
};
BOOST_DESCRIBE_STRUCT(LoadModel, (),
                      (inference_type, text_to_text_type, Finetune_type, Chosen_Model, Chosen_Adapter, gpu_offload,
                       top_p, temperature, maximum_tokens, prompt, n_threads, save_path))

// Body of POST /inference.
struct PromptRequest {
    std::string Input;
    std::optional<long long> width;
    std::optional<long long> height;
    std::optional<long long> video_runtime;
    std::optional<long long> fps;
    std::optional<std::string> image_path;
};
BOOST_DESCRIBE_STRUCT(PromptRequest, (), (Input, width, height, video_runtime, fps, image_path))

// Body of POST /stop_inference; no id (or 0) stops every job.
struct StopRequest {
    std::optional<long long> job_id;
};
BOOST_DESCRIBE_STRUCT(StopRequest, (), (job_id))

// Query of the load dialog's questions about a model path.
struct ModelPathQuery {
    std::string Chosen_Model;
};
BOOST_DESCRIBE_STRUCT(ModelPathQuery, (), (Chosen_Model))

// What a backend answers to a load, an unload or a stop.
struct BackendAnswer {
    int status = 200;
    std::string message;
};

}  // namespace rigd::inference
