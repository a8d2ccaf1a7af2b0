/*
 * Decides a model folder's format from its file names and lists the models of a folder.
 * format_of_file maps one name to a format through ordered tests. walk goes through a folder
 * top-down and returns at the first decisive file, while a "bin" is only kept in a slot shared
 * across the recursion. recognise_model_format returns the decided format or that kept "bin", and
 * list_model_formats runs it on each subfolder, using the subfolder's name as the model name.
 */
#include "conversion/model_format.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace rigd::conversion {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The format one file name points at ("bin" included), or nothing for a file that says nothing (or is a
// training side file: optimiser and model-state shards, random-number states, training arguments).
std::optional<std::string_view> format_of_file(std::string_view name) {
    // The first test that matches wins: "adapter_model.safetensors" is "lora", and
    // "model.ggmlv3.q4_0.bin" is "ggmlv3" before the ".bin" test is reached. Only this test
    // ignores case.
    if (contains(lower(name), "adapter")) return kLoraFormat;
    if (contains(name, ".ggmlv3")) return kGgmlv3Format;
    if (contains(name, ".gguf")) return kGgufFormat;
    // Only the exact name "pytorch_model.bin" is HF; a shard such as
    // "pytorch_model-00001-of-00002.bin" falls through to "bin".
    if (name.ends_with(".safetensors") || name == "pytorch_model.bin") return kHfFormat;
    if (name.ends_with(".pt")) {
        // A folder holding only these shards yields no format from them.
        if (contains(name, "optim_states") || contains(name, "model_states")) return std::nullopt;
        return kPtFormat;
    }
    if (name.ends_with(".pth")) {
        if (contains(name, "rng_state")) return std::nullopt;
        return kPthFormat;
    }
    // "training_args.bin" says nothing about the format.
    if (name.ends_with(".bin") && !contains(name, "training_args")) return kBinFormat;
    return std::nullopt;
}

// Decides, or notes a "bin" in `noted` and goes on; unreadable folders are passed over.
std::optional<RecognisedFormat> walk(const fs::path& folder, bool named_llava, std::optional<RecognisedFormat>& noted) {
    std::vector<fs::path> subfolders;
    std::error_code ec;
    // Because of the error_code, a folder that cannot be opened, or an error partway through the
    // listing, silently ends this level's loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) {
            // is_directory follows links, so a link to a folder is seen here and skipped, while a
            // link to a file is judged like a file.
            if (!it->is_symlink(kind_ec)) subfolders.push_back(it->path());
            continue;
        }
        // Any non-folder entry decides "llava", even one that format_of_file would pass over.
        if (named_llava) return RecognisedFormat{std::string(kLlavaFormat), it->path()};
        const auto format = format_of_file(it->path().filename().string());
        if (!format) continue;
        if (*format == kBinFormat) {
            // Each later "bin" replaces the one noted before, so the last one found in walk order
            // is the one that stands.
            noted = RecognisedFormat{std::string(kBinFormat), it->path()};
        } else {
            return RecognisedFormat{std::string(*format), it->path()};
        }
    }
    // Subfolders are entered only after every file at this level, depth-first, and the first
    // decision ends the whole walk.
    for (const auto& subfolder : subfolders) {
        if (auto decided = walk(subfolder, named_llava, noted)) return decided;
    }
    return std::nullopt;
}

}  // namespace

std::optional<RecognisedFormat> recognise_model_format(const fs::path& folder, std::string_view model_name) {
    std::optional<RecognisedFormat> noted;
    // The llava test reads the model name, not the folder path.
    if (auto decided = walk(folder, contains(lower(model_name), "llava"), noted)) return decided;
    return noted;
}

std::vector<FormatListEntry> list_model_formats(const fs::path& folder, const std::string& show_type) {
    std::error_code ec;
    // With error_code, a failed check also reads as "does not exist".
    if (!fs::exists(folder, ec)) throw std::runtime_error("The folder '" + folder.string() + "' does not exist");
    if (!fs::is_directory(folder, ec)) throw std::runtime_error("'" + folder.string() + "' is not a folder");
    std::vector<FormatListEntry> entries;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // Here, unlike in walk, a linked folder counts as a folder and is examined.
        if (!it->is_directory(kind_ec)) continue;
        const std::string name = it->path().filename().string();
        const auto recognised = recognise_model_format(it->path(), name);
        if (!recognised) continue;
        // The comparison is exact: show_type must be the full format text, for example "hf
        // (safetensor/bin)".
        if (show_type != "all" && recognised->format != show_type) continue;
        entries.push_back({name, recognised->format, recognised->format == kLoraFormat});
    }
    // A listing error throws even when some entries were already collected; an entry whose kind
    // cannot be read is just skipped.
    if (ec) throw std::runtime_error("Cannot list '" + folder.string() + "': " + ec.message());
    return entries;
}

}  // namespace rigd::conversion
