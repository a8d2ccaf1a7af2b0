#pragma once
// The requests and answers of model conversion, declared once: parsing, JSON form and schema come from these.

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/records.hpp"

namespace rigd::conversion {

// Body of POST /model_conversion. A missing path fails the conversion (with the route's own answer) rather
// than the validation, as the application expects.
struct ModelConversionDTO {
    std::optional<std::string> input_model_path;    // the model folder; "~/" stands for the home folder
    std::optional<std::string> output_folder_path;  // where the result folder is made; "~/" as above
    http::Defaulted<std::string> convert_format{std::string("gguf")};  // only named in the success message
    http::Defaulted<std::string> quantization_type{std::string("f16")};
    std::optional<std::string> base_model_path;  // a LoRA adapter's base model folder, used as sent
};
BOOST_DESCRIBE_STRUCT(ModelConversionDTO, (),
                      (input_model_path, output_folder_path, convert_format, quantization_type, base_model_path))

// Body of POST /delete_model: removes <model_path>/<last part of model_name>.
struct DeleteModelDTO {
    std::string model_path;  // a folder, used as sent
    std::string model_name;  // a model identifier ("org/name") or a folder name
};
BOOST_DESCRIBE_STRUCT(DeleteModelDTO, (), (model_path, model_name))

// Query of GET /show_model_format.
struct ShowModelFormatQuery {
    std::string input_model_path;  // the folder whose models are listed; "~/" stands for the home folder
    std::string show_type;         // "all", or the one format to keep
};
BOOST_DESCRIBE_STRUCT(ShowModelFormatQuery, (), (input_model_path, show_type))

// One model of a listed folder.
struct FormatListEntry {
    std::string model_name;
    std::string format;
    bool is_lora = false;
};
BOOST_DESCRIBE_STRUCT(FormatListEntry, (), (model_name, format, is_lora))

// One choice of the conversion dialog.
struct ConversionOption {
    std::string name;
    std::string type;
    std::string desc;
    std::string key;
    std::vector<std::string> options;
};
BOOST_DESCRIBE_STRUCT(ConversionOption, (), (name, type, desc, key, options))

struct ConversionOptions {
    ConversionOption input_format;
    ConversionOption output_format;
    ConversionOption quantization_bit_type;
};
BOOST_DESCRIBE_STRUCT(ConversionOptions, (), (input_format, output_format, quantization_bit_type))

}  // namespace rigd::conversion
