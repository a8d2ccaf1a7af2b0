#pragma once
// UTF-8 checks shared by everything that turns outside bytes (request bodies, child output) into text.

#include <string>
#include <string_view>

namespace rigd {

// Length of the valid UTF-8 sequence starting at text[pos], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with each invalid sequence replaced by U+FFFD, as Python's errors="replace" decoding does.
std::string to_valid_utf8(std::string_view text);

// The text without its invalid sequences, as Python's errors="ignore" decoding does.
std::string without_invalid_utf8(std::string_view text);

// How many bytes at the end of `text` begin a character that is not complete yet (0 to 3), so a stream
// cut there can wait for the rest.
std::size_t utf8_incomplete_tail(std::string_view text);

}  // namespace rigd
