#pragma once
// The RAG requests, declared once: parsing with field errors, the JSON form and the schema come from these.

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "http/records.hpp"

namespace rigd::rag {

// How the engine writes its answer from the retrieved chunks.
enum class ResponseMode { tree_summarize, refine, compact, simple_summarize, generation, no_text };
BOOST_DESCRIBE_ENUM(ResponseMode, tree_summarize, refine, compact, simple_summarize, generation, no_text)

// Body of POST /rag_start. The model folders may start with "~" (the service process's home).
struct RagStartDTO {
    std::optional<std::string> FileFolder;                   // the documents, images, audio and videos
    std::optional<std::string> Chosen_Model;                 // the language model
    std::optional<std::string> Chosen_Text_Embedding_Model;  // required for a start
    std::optional<std::string> Chosen_Audio_Embedding_Model;  // CLAP; null leaves audio out
    std::optional<std::string> Chosen_Image_Embedding_Model;  // CLIP; null leaves images out
    std::optional<std::string> Chosen_Video_Embedding_Model;  // CLIP; null leaves videos out
    http::Defaulted<double> temperature{0.7};
    http::Defaulted<long long> max_new_tokens{256};
    http::Defaulted<ResponseMode> response_mode{ResponseMode::tree_summarize};
    http::Defaulted<long long> similarity_top_k{1};
    std::string prompt;  // the question-answering template: {context_str} and {query_str} stand for the chunks and the question
};
BOOST_DESCRIBE_STRUCT(RagStartDTO, (),
                      (FileFolder, Chosen_Model, Chosen_Text_Embedding_Model, Chosen_Audio_Embedding_Model,
                       Chosen_Image_Embedding_Model, Chosen_Video_Embedding_Model, temperature, max_new_tokens,
                       response_mode, similarity_top_k, prompt))

// Body of POST /rag_inference; every member may be left out.
struct RagInferenseDTO {
    http::Defaulted<std::string> Input{std::string("dog")};
    http::Defaulted<double> max_distance{1.55};  // farthest audio, image or video match (squared Euclidean)
    http::Defaulted<long long> max_results{1};   // most matches per media kind
};
BOOST_DESCRIBE_STRUCT(RagInferenseDTO, (), (Input, max_distance, max_results))

}  // namespace rigd::rag
