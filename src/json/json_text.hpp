#pragma once

// JSON text writer producing exactly the text Python 3's json.dumps produces
// for the same data (separators, indentation, ensure_ascii escaping, sorted
// keys, float repr, NaN/Infinity), from a boost::json::value.
//
// boost::json::object keeps insertion order, so without sort_keys members are
// written in the order they were inserted (the records' declared order).

#include <boost/json/fwd.hpp>

#include <string>

namespace rigd::json {

struct TextForm {
    std::string item_separator = ",";  // between array items / object members
    std::string key_separator = ":";   // between a key and its value
    // < 0: single line.  >= 0: newline + `indent` spaces per nesting level
    // (as Python, indent=0 still puts every item on its own line).
    int indent = -1;
    // true: every non-ASCII code point (and 0x7f) as \uXXXX, surrogate pairs
    // above U+FFFF, as Python's default.  false: UTF-8 written raw.
    bool ensure_ascii = false;
    // true: object members sorted by key code points, recursively (Python's
    // sort_keys=True).  Equal keys keep their relative order.
    bool sort_keys = false;

    // ",", ":", non-ASCII raw: FastAPI's response bodies.
    static TextForm compact();
    // ", ", ": ", ensure_ascii: json.dumps(x).
    static TextForm python_default();
    // ",", ": ", indent n: json.dumps(x, indent=n[, ensure_ascii=...]).
    static TextForm indented(int n, bool ensure_ascii = true);
};

// The JSON text of `v` in `form`.
//
// Strings are taken as UTF-8; each ill-formed sequence (maximal subpart, as
// Python's bytes.decode('utf-8', 'replace')) is written as U+FFFD, so the
// output is always valid UTF-8.  Non-finite doubles are written as NaN,
// Infinity, -Infinity, as json.dumps does with its default allow_nan=True.
std::string dump(const boost::json::value& v,
                 const TextForm& form = TextForm::compact());

// Appends the JSON text of `v` to `out` (no intermediate strings).
void dump_to(std::string& out, const boost::json::value& v,
             const TextForm& form = TextForm::compact());

// Python's repr(float): shortest round-trip digits; fixed notation when the
// decimal exponent allows (integral values keep ".0"), otherwise scientific
// with a signed exponent of at least two digits ("1e+16", "5e-05").
// Non-finite values give "nan", "inf", "-inf" as Python's repr does.
std::string python_float_repr(double d);

}  // namespace rigd::json
