/*
 * Reads and writes the LLaMA-Factory dataset folder. write_dataset and enroll_dataset render JSON
 * with json::dump and hand the whole text to replace_file_atomically. enroll_dataset rebuilds the
 * catalogue object with the named entry first. preview_datasets lists the folder, parses each
 * .json file other than the catalogue, and reduces each one with preview_data to a short sample.
 * Any listing, reading or parsing failure makes the whole preview absent.
 */
#include "datasets/dataset_files.hpp"

#include <boost/json.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdio>
#include <stdexcept>

#include "common/text_file.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::datasets {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogue = "dataset_info.json";
constexpr std::size_t kPreviewItems = 3;

json::TextForm file_form(bool sort_keys) {
    json::TextForm form = json::TextForm::indented(4, false);
    form.sort_keys = sort_keys;
    return form;
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    // Each step takes one lead byte and then skips the continuation bytes (10xxxxxx) that follow
    // it. For "héllo" and a count of 3 this gives end = 4, so the result is "hél".
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::optional<bj::value> preview_data(const bj::value& content) {
    if (content.is_array()) {
        const bj::array& items = content.get_array();
        // Arrays keep at most their first three elements.
        return bj::array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), kPreviewItems)));
    }
    if (content.is_object()) {
        // An object with more than three members gets no preview at all, while a smaller one is
        // shown whole. Strings are cut to three characters, and numbers, booleans and null give no
        // preview.
        if (content.get_object().size() > kPreviewItems) return std::nullopt;
        return content;
    }
    if (content.is_string()) return bj::string(first_characters(std::string(content.get_string()), kPreviewItems));
    return std::nullopt;
}

}  // namespace

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string sha1_hex(const std::string& text) {
    boost::uuids::detail::sha1 sha1;
    sha1.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha1.get_digest(digest);
    std::string hex;
    char word[9];
    // The digest is five 32-bit words, each printed as eight zero-padded hex digits, which gives
    // 40 characters.
    for (const unsigned int part : digest) {
        std::snprintf(word, sizeof word, "%08x", part);
        hex += word;
    }
    return hex;
}

void write_dataset(const fs::path& folder, const std::string& name, const bj::value& records) {
    replace_file_atomically(folder / (name + ".json"), json::dump(records, file_form(true)));
}

void enroll_dataset(const fs::path& folder, const std::string& name) {
    const fs::path catalogue = folder / kCatalogue;
    const std::optional<std::string> text = read_text_file(catalogue);
    // The message has this errno-2 form whatever made the read fail.
    if (!text) throw std::runtime_error("[Errno 2] No such file or directory: '" + catalogue.string() + "'");
    boost::system::error_code ec;
    const bj::value parsed = json::parse(*text, ec);
    if (ec || !parsed.is_object()) throw std::runtime_error(catalogue.string() + " holds no JSON object");
    const bj::object& entries = parsed.get_object();
    bj::object enrolled;
    if (const bj::value* known = entries.if_contains(name)) {
        enrolled[name] = *known;
    } else {
        // A new entry points to <name>.json and maps the prompt, query and response columns. Its
        // file_sha1 is the hash of the name text.
        enrolled[name] = bj::object{{"file_name", name + ".json"},
                                    {"file_sha1", sha1_hex(name)},
                                    {"columns", bj::object{{"prompt", "instruction"},
                                                           {"query", "input"},
                                                           {"response", "output"}}}};
    }
    for (const auto& entry : entries) {
        // Skipping the name keeps the entry placed first from being overwritten. The object keeps
        // insertion order, so the name stays in front.
        if (entry.key() != name) enrolled[entry.key()] = entry.value();
    }
    // The catalogue is written without sorting so that this order survives.
    replace_file_atomically(catalogue, json::dump(enrolled, file_form(false)));
}

std::optional<bj::array> preview_datasets(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    bj::array previews;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error from the previous increment ends the preview with no result.
        if (ec) return std::nullopt;
        const std::string file_name = it->path().filename().string();
        if (!file_name.ends_with(".json") || file_name == kCatalogue) continue;
        const std::optional<std::string> text = read_text_file(it->path());
        // A single unreadable or non-JSON dataset file makes the whole preview absent rather than
        // being skipped.
        if (!text) return std::nullopt;
        boost::system::error_code parse_error;
        const bj::value content = json::parse(*text, parse_error);
        if (parse_error) return std::nullopt;
        if (auto data = preview_data(content)) {
            // The name is cut at the first dot, so "a.b.json" is listed as "a".
            previews.push_back(bj::object{{"name", file_name.substr(0, file_name.find('.'))}, {"data", std::move(*data)}});
        }
    }
    return previews;
}

}  // namespace rigd::datasets
