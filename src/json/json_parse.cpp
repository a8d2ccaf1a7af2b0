/*
 * Parses JSON with Boost's basic_parser driving PreciseHandler, which builds values on a
 * value_stack like the library's default builder. The one difference is that each double is
 * reconverted from its full text with std::from_chars. The number string collects the text of a
 * number delivered in parts, and each number event clears it. parse feeds the whole text at once,
 * rejects anything left after the document, and hands back the built value.
 */
#include "json/json_parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <string>

namespace rigd::json {
namespace {

using boost::system::error_code;
using string_view = boost::json::string_view;

// The library's value builder, except that doubles are converted from their text.
struct PreciseHandler {
    // Set to the largest size_t, so no object, array, key or string is refused for its size. Only
    // max_depth from the options limits the input.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    boost::json::value_stack stack;
    std::string number;  // the text of a number split across input pieces

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    // Integers take the library's value unchanged and discard any collected text.
    bool on_int64(std::int64_t i, string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    // s is the last piece of the number's text, so appending it completes the text. The library's
    // value is replaced only when from_chars reads every character. For example, "0.1" becomes the
    // correctly rounded nearest double.
    bool on_double(double d, string_view s, error_code&) {
        number.append(s.data(), s.size());
        double exact = 0;
        const auto [end, result] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range keeps the library's answer (infinity or zero), as Python's float() would give.
        if (result == std::errc{} && end == number.data() + number.size()) d = exact;
        number.clear();
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

boost::json::value parse(std::string_view text, error_code& ec, std::size_t* consumed, const ParseOptions& options) {
    boost::json::parse_options parse_options;
    parse_options.allow_invalid_utf8 = options.allow_invalid_utf8;
    parse_options.max_depth = options.max_depth;
    boost::json::basic_parser<PreciseHandler> parser(parse_options);
    // A value_stack must be reset before it builds a value.
    parser.handler().stack.reset();
    // Passing false for more marks the text as complete, so a document cut short is an error
    // rather than a pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (consumed != nullptr) *consumed = used;
    // On error the result is null, and only ec and consumed carry information.
    if (ec) return nullptr;
    // For example, "{} x" stops before the "x", so consumed is less than the size and the result
    // is extra_data.
    if (used < text.size()) {
        // Only blanks may follow the document.
        ec = boost::json::error::extra_data;
        return nullptr;
    }
    return parser.handler().stack.release();
}

}  // namespace rigd::json
