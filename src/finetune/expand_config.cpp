/*
 * Turns user-typed continued shell arguments into an ordered list of name/value entries. The text
 * is cut at each backslash-newline, each piece is split into words, and only one- or two-word
 * pieces are recorded, with a later duplicate overwriting the value in place.
 */
#include "finetune/expand_config.hpp"

#include <algorithm>

namespace rigd::finetune {
namespace {

// Whitespace between words: the ASCII blanks and the separators 0x1c to 0x1f. Anything else stays inside a word,
// where the script's value checks judge it.
bool is_split_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::vector<std::string_view> split_words(std::string_view entry) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < entry.size()) {
        while (pos < entry.size() && is_split_space(entry[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < entry.size() && !is_split_space(entry[pos])) ++pos;
        if (pos > start) words.push_back(entry.substr(start, pos - start));
    }
    return words;
}

void record(ExpandConfig& entries, std::string name, std::string value) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (found != entries.end()) {
        found->value = std::move(value);
    } else {
        entries.push_back({std::move(name), std::move(value)});
    }
}

}  // namespace

ExpandConfig parse_expand_config(std::string_view text) {
    constexpr std::string_view kSeparator = "\\\n";
    ExpandConfig entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The loop runs while start <= size, so the text after the last separator, or all of it
        // when there is none, is also an entry; e.g. "--warmup_steps 10 \" then a line break then
        // "--do_eval" gives warmup_steps=10 and do_eval=do_eval.
        const std::size_t end = std::min(text.find(kSeparator, start), text.size());
        const auto words = split_words(text.substr(start, end - start));
        if (words.size() == 1 || words.size() == 2) {
            std::string_view name = words[0];
            // A word made only of dashes leaves an empty name, because npos is clamped to the
            // word's length.
            name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
            std::string value(words.size() == 2 ? words[1] : name);
            record(entries, std::string(name), std::move(value));
        }
        start = end + kSeparator.size();
    }
    return entries;
}

}  // namespace rigd::finetune
