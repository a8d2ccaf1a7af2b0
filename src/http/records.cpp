/*
 * Implements the compiled half of record validation: the capped error list, how a bad input is
 * shown back, the 422 detail body, and the scalar readers that the templated read_value dispatches
 * to. write_bounded renders an input as compact, secret-masked JSON but stops near kMaxInputText.
 * shown_input uses that to choose between a masked copy and a cut text. FieldErrors::add renders
 * an input only for errors it keeps, and validation_detail turns the kept errors and the omitted
 * count into the FastAPI-style array. Each reader records one error and answers false when the
 * input cannot be taken.
 */
#include "http/records.hpp"

#include <algorithm>

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/secrets.hpp"
#include "common/utf8.hpp"

namespace rigd::http {

namespace {

// Compact JSON text of a value with secret members masked, stopping once `limit` bytes are written: the
// cost is bounded by the limit, not by the value. False when it stopped early.
bool write_bounded(const boost::json::value& value, std::string& out, std::size_t limit);

// The limit is checked before each member, so the text can overshoot only by what one member adds
// before its own nested check stops it.
bool write_bounded_object(const boost::json::object& object, std::string& out, std::size_t limit) {
    out += '{';
    bool first = true;
    for (const auto& member : object) {
        if (out.size() >= limit) return false;
        if (!first) out += ',';
        first = false;
        out += boost::json::serialize(boost::json::string_view(member.key()));
        out += ':';
        // Masking goes by member name alone, so a secret member's value is never rendered,
        // whatever its size or type.
        if (is_secret_name(member.key())) {
            out += boost::json::serialize(boost::json::string_view(kMaskedSecret));
        } else if (!write_bounded(member.value(), out, limit)) {
            return false;
        }
    }
    out += '}';
    // The closing brace counts too: with a limit of 1000, a finished text of 1001 bytes still
    // answers false.
    return out.size() <= limit;
}

bool write_bounded(const boost::json::value& value, std::string& out, std::size_t limit) {
    if (value.is_object()) return write_bounded_object(value.get_object(), out, limit);
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (out.size() >= limit) return false;
            if (!first) out += ',';
            first = false;
            if (!write_bounded(item, out, limit)) return false;
        }
        out += ']';
    } else if (value.is_string() && value.get_string().size() > limit) {
        out += boost::json::serialize(boost::json::string_view(value.get_string().data(), limit + 1));
        return false;
    } else {
        out += boost::json::serialize(value);
    }
    return out.size() <= limit;
}

// The cut point backs off over UTF-8 continuation bytes (10xxxxxx) so no character is split. With
// a limit of 1000, if byte 1000 continues a character that starts at 999, end becomes 999 and that
// character is dropped whole.
boost::json::value cut_text(std::string text) {
    std::size_t end = std::min(text.size(), FieldErrors::kMaxInputText);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return boost::json::value(to_valid_utf8(text) + "...");
}

}  // namespace

boost::json::value shown_input(const boost::json::value& input) {
    std::string text;
    // The bounded render is a dry run. If it overflows, its own already-masked text is cut and
    // shown, so a large input is never copied or masked in full.
    if (!write_bounded(input, text, FieldErrors::kMaxInputText)) return cut_text(std::move(text));
    boost::json::value shown = input;
    mask_secret_members(shown);
    return shown;
}

// A separate object overload lets the missing-member path pass the containing object without first
// wrapping it in a copied value.
boost::json::value shown_input(const boost::json::object& input) {
    std::string text;
    if (!write_bounded_object(input, text, FieldErrors::kMaxInputText)) return cut_text(std::move(text));
    boost::json::value shown = input;
    mask_secret_members(shown);
    return shown;
}

void FieldErrors::add(std::string type, std::string msg, const boost::json::array& loc,
                      const boost::json::value& input, boost::json::object ctx) {
    // Once kMaxListed errors are kept, later ones are only counted. Only the first omitted error
    // sets omitted_root_, e.g. "body", so the summary entry can say where the dropped errors lie.
    if (listed_.size() == kMaxListed) {
        if (omitted_++ == 0 && !loc.empty()) omitted_root_ = loc.front();
        return;
    }
    // shown_input runs only here, after the cap check, so dropped errors cost no rendering.
    listed_.push_back(FieldError{std::move(type), loc, std::move(msg), shown_input(input), std::move(ctx)});
}

void FieldErrors::add(std::string type, std::string msg, const boost::json::array& loc,
                      const boost::json::object& input) {
    if (listed_.size() == kMaxListed) {
        if (omitted_++ == 0 && !loc.empty()) omitted_root_ = loc.front();
        return;
    }
    listed_.push_back(FieldError{std::move(type), loc, std::move(msg), shown_input(input), {}});
}

boost::json::value validation_detail(const FieldErrors& errors) {
    boost::json::array detail;
    for (const auto& error : errors) {
        boost::json::object item{{"type", error.type}, {"loc", error.loc}, {"msg", error.msg}, {"input", error.input}};
        // ctx appears only when filled, as for enum and literal errors that carry their expected
        // names.
        if (!error.ctx.empty()) item["ctx"] = error.ctx;
        detail.push_back(std::move(item));
    }
    // For example, 150 errors give 100 entries plus
    // {"type":"too_many_errors","loc":["body"],"msg":"50 more errors not listed","input":null}.
    // loc stays empty when the first omitted error had no location.
    if (errors.omitted() > 0) {
        boost::json::array loc;
        if (!errors.omitted_root().is_null()) loc.push_back(errors.omitted_root());
        detail.push_back(boost::json::object{{"type", "too_many_errors"},
                                             {"loc", std::move(loc)},
                                             {"msg", std::to_string(errors.omitted()) + " more errors not listed"},
                                             {"input", nullptr}});
    }
    return detail;
}

namespace records {
namespace {

std::string_view strip(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// No coercion: a JSON number such as 5 is rejected with string_type, not turned into "5".
bool read_string(const boost::json::value& in, std::string& out, const boost::json::array& loc, FieldErrors& errors) {
    if (!in.is_string()) {
        add_error(errors, "string_type", "Input should be a valid string", loc, in);
        return false;
    }
    out = std::string(in.get_string());
    return true;
}

// JSON booleans are taken from any source. Texts are accepted only from a query, trimmed and
// case-insensitive, so " Yes " reads true and "2" gives bool_parsing. The text "true" in a body
// gives bool_type.
bool read_bool(const boost::json::value& in, bool& out, const boost::json::array& loc, FieldErrors& errors,
               Source source) {
    if (in.is_bool()) {
        out = in.get_bool();
        return true;
    }
    if (source == Source::query && in.is_string()) {
        const std::string text = lower(strip(in.get_string()));
        for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
            if (text == yes) return out = true, true;
        }
        for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
            if (text == no) return out = false, true;
        }
        add_error(errors, "bool_parsing", "Input should be a valid boolean, unable to interpret input", loc, in);
        return false;
    }
    add_error(errors, "bool_type", "Input should be a valid boolean", loc, in);
    return false;
}

// Every accepted form funnels into one check against the target type's min and max, reported as
// int_parsing_size.
bool read_integer(const boost::json::value& in, long long& out, long long min, long long max,
                  const boost::json::array& loc, FieldErrors& errors) {
    bool in_range = true;
    if (in.is_int64()) {
        out = in.get_int64();
    } else if (in.is_uint64()) {
        // A uint64 above max is flagged before the cast, so the wrapped negative value stored in
        // out never passes as in range.
        in_range = in.get_uint64() <= static_cast<std::uint64_t>(max);
        out = static_cast<long long>(in.get_uint64());
    } else if (in.is_double()) {
        const double d = in.get_double();
        if (!std::isfinite(d)) {
            add_error(errors, "finite_number", "Input should be a finite number", loc, in);
            return false;
        }
        if (d != std::floor(d)) {
            add_error(errors, "int_from_float", "Input should be a valid integer, got a number with a fractional part",
                      loc, in);
            return false;
        }
        // The bounds sit just inside the long long range, about ±9.22e18, so 1e19 is reported as
        // int_parsing_size instead of being cast.
        in_range = d >= -9.2e18 && d <= 9.2e18;
        out = in_range ? static_cast<long long>(d) : 0;  // the cast of a value past 64 bits is undefined
    } else if (in.is_string()) {
        std::string_view text = strip(in.get_string());
        // from_chars does not accept a leading '+', so one is skipped here. The check below
        // rejects "+-5", a lone "-", and trailing text such as "12abc".
        const bool plus = !text.empty() && text.front() == '+';
        if (plus) text.remove_prefix(1);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument ||
            (text.front() == '-' && (plus || text.size() == 1))) {
            add_error(errors, "int_parsing", "Input should be a valid integer, unable to parse string as an integer",
                      loc, in);
            return false;
        }
        // A digit text too long for 64 bits, such as "99999999999999999999", counts as out of
        // range, not as unparsable.
        in_range = ec != std::errc::result_out_of_range;
    } else {
        add_error(errors, "int_type", "Input should be a valid integer", loc, in);
        return false;
    }
    if (!in_range || out < min || out > max) {
        add_error(errors, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
                  loc, in);
        return false;
    }
    return true;
}

// Any JSON number converts to double. A text must parse whole after trimming and one optional '+'.
// Any from_chars error, including out of range, gives float_parsing, so "1e999" fails.
bool read_number(const boost::json::value& in, double& out, const boost::json::array& loc, FieldErrors& errors) {
    if (in.is_number()) {
        out = in.to_number<double>();
        return true;
    }
    if (in.is_string()) {
        const std::string_view text = strip(in.get_string());
        const char* first = text.data();
        if (!text.empty() && text.front() == '+') ++first;
        const auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
        if (text.empty() || end != text.data() + text.size() || ec != std::errc{} || (first != text.data() && *first == '-')) {
            add_error(errors, "float_parsing", "Input should be a valid number, unable to parse string as a number",
                      loc, in);
            return false;
        }
        return true;
    }
    add_error(errors, "float_type", "Input should be a valid number", loc, in);
    return false;
}

// Namespaces are dropped from the demangled name, so rigd::http::LoginBody becomes LoginBody, the
// key json_schema uses under components.
std::string short_type_name(const std::type_info& type) {
    std::string name = boost::core::demangle(type.name());
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace records
}  // namespace rigd::http
