/*
 * Checks parse_expand_config against text as typed in the form. Entries are separated only by a
 * backslash directly followed by a line break. Each entry is trimmed, split at any whitespace and
 * stripped of its leading dashes. One word reads as a flag whose value is its own name, two words
 * read as an option, and longer entries are dropped. The expected lists keep each name at its
 * first place with its last value.
 */
#include "finetune/expand_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rigd::finetune {
namespace {

// One table row holds the trace label, the raw text as the form sends it, and the whole
// ExpandConfig that parsing must equal.
struct ExpandCase {
    std::string name;
    std::string text;
    ExpandConfig expected;
};

TEST(ExpandConfig, ReadsContinuedLinesIntoOptionsAndFlags) {
    const std::vector<ExpandCase> cases = {
        {"options and a flag, as typed in the form",
         "--warmup_steps 10 \\\n--weight_decay 0.01 \\\n--do_eval",
         {{"warmup_steps", "10"}, {"weight_decay", "0.01"}, {"do_eval", "do_eval"}}},
        {"nothing typed", "", {}},
        {"a trailing continuation adds no entry", "--do_eval \\\n", {{"do_eval", "do_eval"}}},
        {"entries are trimmed and split at any whitespace",
         "   --warmup_ratio\t0.1   \\\n\t--report_to  none \\\n", {{"warmup_ratio", "0.1"}, {"report_to", "none"}}},
        {"every leading dash goes, single or many", "-seed 7 \\\n---bf16", {{"seed", "7"}, {"bf16", "bf16"}}},
        {"an entry of three words or more is skipped, its neighbours stay",
         "--a 1 \\\n--lr_scheduler_kwargs a b \\\n--b 2", {{"a", "1"}, {"b", "2"}}},
        {"plain line breaks make one entry: three words or more are skipped",
         "--warmup_steps 10\n--do_eval", {}},
        {"plain line breaks around two words still make an option", "--max_steps\n100", {{"max_steps", "100"}}},
        {"a repeated name keeps its first place and its last value",
         "--a 1 \\\n--b 2 \\\n--a 3", {{"a", "3"}, {"b", "2"}}},
        {"a repeated name may turn from option into flag", "--a 1 \\\n--b 2 \\\n--a", {{"a", "a"}, {"b", "2"}}},
        {"a backslash not followed by a line break separates nothing",
         "--a 1 \\ --b 2", {}},
        {"dashes alone leave an empty name, which the script writer refuses", "--", {{"", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole ExpandConfig checks the count, order, names and values of the
        // entries in one step, and the trace names the failing row.
        EXPECT_EQ(parse_expand_config(c.text), c.expected);
    }
}

TEST(ExpandConfig, AValueEqualToItsNameReadsAsAFlag) {
    // The first value is written out as the name itself, the same shape the bare flags produce in
    // the table above, so is_flag answers true for it.
    const ExpandConfig entries = parse_expand_config("--do_eval do_eval \\\n--seed 1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].is_flag());
    EXPECT_FALSE(entries[1].is_flag());
}

}  // namespace
}  // namespace rigd::finetune
