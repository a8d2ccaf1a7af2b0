/*
 * Checks and cleans UTF-8 one sequence at a time. utf8_sequence_length decides whether a valid
 * sequence starts at a position. invalid_subpart_length decides how many bytes one invalid
 * sequence consumes. The cleaning functions walk the text using both, keeping valid sequences and
 * dropping or replacing the rest. utf8_incomplete_tail uses the subpart length to tell a character
 * cut at the end of a chunk from bytes that can never become valid.
 */
#include "common/utf8.hpp"

namespace rigd {

// Needs pos < text.size(). Continuation bytes, C0, C1 and F5 to FF never lead a sequence. Only the
// second byte's range narrows: E0 80 80 would spell U+0000 overlong, so after E0 the second byte
// must be A0 to BF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid here; utf8_incomplete_tail tells
    // that case apart.
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
    }
    return length;
}

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

namespace {

// The bytes one U+FFFD stands for at an invalid sequence: its lead byte and the continuation bytes that
// could still have belonged to it (the "maximal subpart", as Python's decoder counts).
std::size_t invalid_subpart_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t expected = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A byte that cannot lead a sequence is consumed alone.
        return 1;
    }
    std::size_t length = 1;
    // Stops at the first byte out of range or at the end: for E2 82 41, the bytes E2 82 are one
    // invalid subpart of length 2, and 41 is then read as 'A'.
    while (length < expected && pos + length < text.size()) {
        const unsigned char b = byte(pos + length);
        if (b < (length == 1 ? low : 0x80) || b > (length == 1 ? high : 0xBF)) break;
        ++length;
    }
    return length;
}

}  // namespace

std::string without_invalid_utf8(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n == 0) {
            // The invalid bytes are skipped without output.
            pos += invalid_subpart_length(text, pos);
        } else {
            kept.append(text.substr(pos, n));
            pos += n;
        }
    }
    return kept;
}

std::size_t utf8_incomplete_tail(std::string_view text) {
    // Looks at no more than the last three bytes, since a character needing four bytes can be
    // missing at most three.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const std::size_t pos = text.size() - back;
        const auto lead = static_cast<unsigned char>(text[pos]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (lead < 0xC2 || lead > 0xF4) return 0;
        const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // For a text ending F0 9F 98, the lead is three bytes back, needs 4 and all three bytes
        // fit, so 3 is returned. A complete C3 A9 gives 0, because back equals needed.
        return back < needed && invalid_subpart_length(text, pos) == back ? back : 0;
    }
    return 0;
}

std::string to_valid_utf8(std::string_view text) {
    // Valid text is copied in one step without the per-sequence walk.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Extra room because a single replaced byte grows into the three bytes of U+FFFD.
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n == 0) {
            // The UTF-8 bytes of U+FFFD, one for each invalid subpart.
            out += "\xEF\xBF\xBD";
            pos += invalid_subpart_length(text, pos);
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

}  // namespace rigd
