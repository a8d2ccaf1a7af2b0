/*
 * Checks one request value before it goes into a bash training script and throws ScriptValueError,
 * with the field name, at the first problem. The value is walked one UTF-8 character at a time.
 * Each character is decoded, tested against the control set and against the set its kind allows,
 * and described in the error if refused. After that walk, the leading '-' rule and, for `decimal`,
 * the number's shape are checked on the whole text.
 */
#include "finetune/script_values.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace rigd::finetune {
namespace {

// Characters that could end a double-quoted bash string, expand inside it, or start another
// command; `label` and `quoted` refuse them.
constexpr std::string_view kQuoteBreakers = "\"'`$\\;&|<>()";
constexpr std::string_view kWordPunctuation = "_-.,:/+=@%";

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only ASCII can match: casting a larger code point to char would keep its low byte, so U+0124
// would match '$'.
bool in(std::string_view set, char32_t c) {
    return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// C0 and C1 controls, DEL, and the Unicode line and paragraph separators: each could end a line for some reader.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Non-ASCII blanks, which `word` has to exclude because it otherwise lets every non-ASCII
// character through.
bool is_unicode_space(char32_t c) {
    return c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f || c == 0x3000 ||
           c == 0xfeff;
}

// `label` and `quoted` share one set; they differ only in the leading '-' test in
// check_script_value.
bool allowed(char32_t c, ValueKind kind) {
    switch (kind) {
        case ValueKind::label:
        case ValueKind::quoted:
            return !in(kQuoteBreakers, c);
        case ValueKind::word:
            return ascii_alnum(c) || in(kWordPunctuation, c) || (c >= 0x80 && !is_unicode_space(c));
        case ValueKind::identifier:
            return ascii_alnum(c) || in("_.,-", c);
        case ValueKind::devices:
            return ascii_alnum(c) || in("_,-", c);
        case ValueKind::decimal:
            return (c >= '0' && c <= '9') || in(".eE+-", c);
    }
    return false;
}

// Used for error messages. A tab becomes "U+0009", 'x' becomes "'x'"; 16 bytes hold "U+" and up to
// eight hex digits.
std::string describe(char32_t c) {
    char text[16];
    if (c == ' ') return "a blank";
    if (c > 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", static_cast<char>(c));
    } else {
        std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    }
    return text;
}

// `length` comes from utf8_sequence_length, so the bytes were already validated. The mask keeps
// the lead byte's payload (length 2: 0xff >> 3 = 0x1f), and each further byte adds 6 bits: C3 A9
// gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    if (length == 1) return byte(0);
    char32_t c = byte(0) & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3f);
    return c;
}

// [digits][.digits][e[+-]digits] with at least one digit before the exponent.
bool is_decimal(std::string_view text) {
    std::size_t pos = 0;
    std::size_t digits = 0;
    const auto skip_digits = [&] {
        std::size_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++n;
        return n;
    };
    digits += skip_digits();
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        digits += skip_digits();
    }
    // Digits on either side of the point count, so ".5" and "5." pass while "." fails.
    if (digits == 0) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        // An exponent needs digits: "5e" and "5e-" fail.
        if (skip_digits() == 0) return false;
    }
    return pos == text.size();
}

[[noreturn]] void refuse(std::string_view field, const std::string& why) {
    throw ScriptValueError("Refused " + std::string(field) + ": " + why);
}

}  // namespace

void check_script_value(std::string_view field, std::string_view value, ValueKind kind, Emptiness empty) {
    if (value.empty()) {
        if (empty == Emptiness::refused) refuse(field, "it must not be empty");
        if (kind == ValueKind::decimal) refuse(field, "it is not a decimal number such as 5e-5");
        return;
    }
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t length = utf8_sequence_length(value, pos);
        if (length == 0) refuse(field, "it is not valid UTF-8 text");
        const char32_t c = decode(value, pos, length);
        if (is_control(c) || !allowed(c, kind)) {
            refuse(field, describe(c) + " is not allowed there, it could change what the training script runs");
        }
        pos += length;
    }
    // Lets a bare `word` such as "-0.5" through while "-lr" stays refused.
    const bool negative_number = value.size() > 1 && is_decimal(value.substr(1));
    if (value.front() == '-' && kind != ValueKind::label && kind != ValueKind::devices &&
        !(kind == ValueKind::word && negative_number)) {
        refuse(field, "it begins with '-', which would pass an option where a value belongs");
    }
    // No sign can pass: a leading '-' was refused above, and is_decimal refuses a leading '+'.
    if (kind == ValueKind::decimal && !is_decimal(value)) {
        refuse(field, "it is not a decimal number such as 5e-5");
    }
}

}  // namespace rigd::finetune
