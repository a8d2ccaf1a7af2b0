#pragma once
// What kind of model a folder holds, judged by its file names alone: one rule for the folder list and for the
// choice of converter. Plain functions over the file system, safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/records.hpp"

namespace rigd::conversion {

// The format texts the rule yields, and the one the conversion reports for a folder that yields none.
inline constexpr std::string_view kHfFormat = "hf (safetensor/bin)";
inline constexpr std::string_view kLoraFormat = "lora";
inline constexpr std::string_view kGgmlv3Format = "ggmlv3";
inline constexpr std::string_view kGgufFormat = "gguf";
inline constexpr std::string_view kPtFormat = "pt";
inline constexpr std::string_view kPthFormat = "pth";
inline constexpr std::string_view kBinFormat = "bin";
inline constexpr std::string_view kLlavaFormat = "llava";
inline constexpr std::string_view kUnknownFormat = "Unknown";

struct RecognisedFormat {
    std::string format;
    std::filesystem::path file;  // the file that decided it (a GGML conversion reads this one)
};

// Walks `folder` top-down (a folder's files in listing order, then its subfolders; linked folders are not
// entered). `model_name` is the name the model goes by: one holding "llava" makes any file decide "llava".
// A "bin" file only stands when nothing later decides. Nothing when no file matches (or the folder is missing).
std::optional<RecognisedFormat> recognise_model_format(const std::filesystem::path& folder,
                                                       std::string_view model_name);

// The models among the folder's entries, in listing order, with their formats: plain files and folders without
// a format are left out; `show_type` "all" keeps every model, any other text only the models of that format.
// Throws std::runtime_error, saying why, when the folder cannot be listed.
std::vector<FormatListEntry> list_model_formats(const std::filesystem::path& folder, const std::string& show_type);

}  // namespace rigd::conversion
