#include "http/records.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace rigd::http {

boost::json::value validation_detail(const FieldErrors& errors) {
    boost::json::array detail;
    for (const auto& error : errors) {
        boost::json::object item{{"type", error.type}, {"loc", error.loc}, {"msg", error.msg}, {"input", error.input}};
        if (!error.ctx.empty()) item["ctx"] = error.ctx;
        detail.push_back(std::move(item));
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

void add_error(FieldErrors& errors, std::string type, std::string msg, const boost::json::array& loc,
               const boost::json::value& input) {
    errors.push_back(FieldError{std::move(type), loc, std::move(msg), input, {}});
}

bool read_string(const boost::json::value& in, std::string& out, const boost::json::array& loc, FieldErrors& errors) {
    if (!in.is_string()) {
        add_error(errors, "string_type", "Input should be a valid string", loc, in);
        return false;
    }
    out = std::string(in.get_string());
    return true;
}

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

bool read_integer(const boost::json::value& in, long long& out, long long min, long long max,
                  const boost::json::array& loc, FieldErrors& errors) {
    bool in_range = true;
    if (in.is_int64()) {
        out = in.get_int64();
    } else if (in.is_uint64()) {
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
        in_range = d >= -9.2e18 && d <= 9.2e18;
        out = static_cast<long long>(d);
    } else if (in.is_string()) {
        std::string_view text = strip(in.get_string());
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument ||
            (text.front() == '-' && text.size() == 1)) {
            add_error(errors, "int_parsing", "Input should be a valid integer, unable to parse string as an integer",
                      loc, in);
            return false;
        }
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
        if (text.empty() || end != text.data() + text.size() || ec != std::errc{}) {
            add_error(errors, "float_parsing", "Input should be a valid number, unable to parse string as a number",
                      loc, in);
            return false;
        }
        return true;
    }
    add_error(errors, "float_type", "Input should be a valid number", loc, in);
    return false;
}

std::string short_type_name(const std::type_info& type) {
    std::string name = boost::core::demangle(type.name());
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace records
}  // namespace rigd::http
