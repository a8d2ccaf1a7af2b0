#pragma once
// Extra launcher arguments typed by the user: the text of continued shell lines ("--warmup_steps 10 \",
// "--do_eval") read into an ordered list of options and flags. Pure functions over values.

#include <string>
#include <string_view>
#include <vector>

namespace rigd::finetune {

// One extra argument. A flag carries its own name as value, so `--name` and `--name name` read the same.
struct ExpandEntry {
    std::string name;
    std::string value;

    bool is_flag() const { return value == name; }
    bool operator==(const ExpandEntry&) const = default;
};

using ExpandConfig = std::vector<ExpandEntry>;

// Entries are separated by a backslash directly followed by a line break. Each entry is split at whitespace:
// two words are an option and its value, one word a flag, anything else is ignored. Leading dashes are removed
// from names. A repeated name keeps the position of its first occurrence and the value of its last. Never fails.
ExpandConfig parse_expand_config(std::string_view text);

}  // namespace rigd::finetune
