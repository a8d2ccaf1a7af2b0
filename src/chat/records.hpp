#pragma once
// The chat requests, declared once: parsing with field errors, the JSON form and the schema come from these.

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "http/records.hpp"

namespace rigd::chat {

// Body of POST /start_chat; every member is required.
struct ChatSetDTO {
    std::string Finetune_type;   // "full", "freeze" or "lora" (text chats)
    std::string Chosen_Model;    // "~" allowed
    std::string Chosen_Adapter;  // for "lora"; "~" allowed
    std::string prompt;          // put in front of every question (text chats)
    long long maximum_tokens = 0;
    double top_p = 0.0;
    double temperature = 0.0;
    std::string validation_type;  // "text-to-text", "text-to-image", "text-to-video" or "image-text-to-text"
};
BOOST_DESCRIBE_STRUCT(ChatSetDTO, (),
                      (Finetune_type, Chosen_Model, Chosen_Adapter, prompt, maximum_tokens, top_p, temperature,
                       validation_type))

// Body of POST /chat_inference; every member may be left out.
struct ChatInferenseDTO {
    http::Defaulted<std::string> Input{std::string("Hi")};
    http::Defaulted<std::string> validation_type{std::string("text-to-text")};
    http::Defaulted<long long> width{480};
    http::Defaulted<long long> height{480};
    http::Defaulted<long long> video_runtime{3};
    http::Defaulted<long long> fps{8};
    std::optional<std::string> image_path;
};
BOOST_DESCRIBE_STRUCT(ChatInferenseDTO, (), (Input, validation_type, width, height, video_runtime, fps, image_path))

}  // namespace rigd::chat
