// The exact-number JSON parser (rigd::json::parse) and the text forms written from its values (rigd::json::dump).
//
// Input: any bytes, read as a JSON text.
//
// Properties: the parser accepts exactly what Boost.JSON's own parser accepts under the same options and reads
// the same values, but that every double is the correctly rounded value of its text (strtod's, an independent
// reading; Boost's own conversion is not exact); a value written in any text form reads back equal (when its
// numbers are finite, since NaN and Infinity are Python's words, not JSON); every written text is valid UTF-8;
// a float's repr reads back as the same float.

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace {

using rigd::fuzz::check;

using string_view = boost::json::string_view;
using boost::system::error_code;

// The texts of the document's doubles, in document order, and whether an object repeats a key (its last value
// then takes the first one's place, so values no longer come in document order).
struct DoubleTexts {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<std::string> texts;
    std::string part;
    std::vector<std::set<std::string>> keys;  // of each open object
    std::string key;
    bool repeated_key = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) {
        keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        keys.pop_back();
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        key.append(s.data(), s.size());
        repeated_key = !keys.back().insert(std::move(key)).second || repeated_key;
        key.clear();
        return true;
    }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view s, error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view, error_code&) {
        part.clear();
        return true;
    }
    bool on_uint64(std::uint64_t, string_view, error_code&) {
        part.clear();
        return true;
    }
    bool on_double(double, string_view s, error_code&) {
        texts.push_back(part + std::string(s.data(), s.size()));
        part.clear();
        return true;
    }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Equal to Boost's reading in everything but the values of doubles, which are compared with their texts.
bool same_shape(const boost::json::value& ours, const boost::json::value& theirs, std::vector<double>& doubles) {
    if (ours.kind() != theirs.kind()) return false;
    switch (ours.kind()) {
        case boost::json::kind::double_:
            doubles.push_back(ours.get_double());
            return true;
        case boost::json::kind::array: {
            const auto &a = ours.get_array(), &b = theirs.get_array();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same_shape(a[i], b[i], doubles)) return false;
            }
            return true;
        }
        case boost::json::kind::object: {
            const auto &a = ours.get_object(), &b = theirs.get_object();
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (i->key() != j->key() || !same_shape(i->value(), j->value(), doubles)) return false;
            }
            return true;
        }
        default:
            return ours == theirs;
    }
}

// Visits every double; answers whether all are finite.
bool check_doubles(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_: {
            const double d = value.get_double();
            if (!std::isfinite(d)) return false;
            const std::string repr = rigd::json::python_float_repr(d);
            double back = 0;
            const auto [end, ec] = std::from_chars(repr.data(), repr.data() + repr.size(), back);
            check(ec == std::errc{} && end == repr.data() + repr.size() && back == d &&
                      std::signbit(back) == std::signbit(d),
                  "a float's repr reads back as the same float");
            return true;
        }
        case boost::json::kind::array: {
            bool finite = true;
            for (const auto& item : value.get_array()) finite = check_doubles(item) && finite;
            return finite;
        }
        case boost::json::kind::object: {
            bool finite = true;
            for (const auto& member : value.get_object()) finite = check_doubles(member.value()) && finite;
            return finite;
        }
        default:
            return true;
    }
}

rigd::json::TextForm sorted(rigd::json::TextForm form) {
    form.sort_keys = true;
    return form;
}

void check_parse(std::string_view text, bool allow_invalid_utf8) {
    rigd::json::ParseOptions options;
    options.allow_invalid_utf8 = allow_invalid_utf8;
    boost::system::error_code ec;
    std::size_t consumed = 0;
    const boost::json::value ours = rigd::json::parse(text, ec, &consumed, options);
    check(consumed <= text.size(), "the parser never reports more bytes than it was given");

    boost::json::parse_options boost_options;
    boost_options.allow_invalid_utf8 = allow_invalid_utf8;
    boost_options.max_depth = options.max_depth;
    boost::system::error_code boost_ec;
    const boost::json::value theirs = boost::json::parse(text, boost_ec, {}, boost_options);
    check(!ec == !boost_ec, "the parser accepts what Boost.JSON accepts");
    if (ec) return;
    std::vector<double> doubles;
    check(same_shape(ours, theirs, doubles), "the parser reads what Boost.JSON reads");

    boost::json::basic_parser<DoubleTexts> texts(boost_options);
    texts.write_some(false, text.data(), text.size(), ec);
    const auto& expected = texts.handler().texts;
    check(texts.handler().repeated_key || doubles.size() == expected.size(), "every double has its text");
    for (std::size_t i = 0; !texts.handler().repeated_key && i < doubles.size(); ++i) {
        // strtod rounds correctly and overflows to infinity and underflows to 0, as Python's float() does.
        const double exact = std::strtod(expected[i].c_str(), nullptr);
        check(doubles[i] == exact && std::signbit(doubles[i]) == std::signbit(exact),
              "a double is the correctly rounded value of its text");
    }

    const bool finite = check_doubles(ours);
    for (const auto& form : {rigd::json::TextForm::compact(), rigd::json::TextForm::python_default(),
                             rigd::json::TextForm::indented(2), sorted(rigd::json::TextForm::indented(0, false))}) {
        const std::string written = rigd::json::dump(ours, form);
        check(rigd::is_valid_utf8(written), "a written text is valid UTF-8");
        // Strings that were not UTF-8 are written with replacement characters, so only strict reads come back.
        if (!finite || allow_invalid_utf8) continue;
        boost::system::error_code back_ec;
        const boost::json::value back = rigd::json::parse(written, back_ec);
        check(!back_ec && back == ours, "a written value reads back equal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = rigd::fuzz::as_text(data, size);
    check_parse(text, false);
    check_parse(text, true);
    return 0;
}
