/*
 * Writes boost::json values as text in the forms of Python's json.dumps. A TextForm chooses the
 * separators, the indentation, ASCII escaping and key sorting. Writer walks the value recursively,
 * append_string escapes strings while decoding UTF-8 and replacing ill-formed bytes, and
 * append_float spells doubles the way Python's repr does. When sort_keys is set, key_less orders
 * keys by code point. dump builds a new string, dump_to appends to one the caller gives, and
 * python_float_repr exposes the float spelling on its own.
 */
#include "json/json_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace rigd::json {

TextForm TextForm::compact() { return TextForm{}; }

// Comma-space and colon-space separators with ASCII escaping, the same as json.dumps's defaults.
TextForm TextForm::python_default() {
    TextForm f;
    f.item_separator = ", ";
    f.key_separator = ": ";
    f.ensure_ascii = true;
    return f;
}

// The item separator has no trailing space because a newline always follows it when indenting, as
// in Python's indented output.
TextForm TextForm::indented(int n, bool ensure_ascii) {
    TextForm f;
    f.item_separator = ",";
    f.key_separator = ": ";
    f.indent = n;
    f.ensure_ascii = ensure_ascii;
    return f;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// One decoded code point of a UTF-8 string.
struct Decoded {
    char32_t cp;      // U+FFFD when !valid
    std::size_t len;  // bytes consumed (>= 1)
    bool valid;
};

// Decodes the sequence starting at p (p < end).  An ill-formed sequence
// consumes its maximal subpart (Unicode 3.9, Table 3-7), which is exactly how
// Python's 'replace' error handler splits it.
inline Decoded decode_utf8(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    // ASCII is one byte and always valid.
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;       // continuation bytes required
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the 2nd byte
    char32_t cp;
    // Lead bytes C0 and C1 are excluded because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;        // no overlongs
        else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;        // no overlongs
        else if (b0 == 0xF4) hi = 0x8F;   // <= U+10FFFF
    } else {
        return {kReplacement, 1, false};  // 80..C1, F5..FF
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end consumes the lead byte and the good continuation bytes
        // seen so far. For example, E2 82 at the end gives length 2.
        if (p + i >= end) return {kReplacement, i, false};
        const unsigned char b = p[i];
        const unsigned char l = (i == 1) ? lo : 0x80;
        const unsigned char h = (i == 1) ? hi : 0xBF;
        // A bad continuation byte is not consumed, so it starts the next decode. For example, E2
        // 41 gives U+FFFD of length 1, then "A".
        if (b < l || b > h) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, i, true};
}

// For ASCII bytes: 0 = written as is, otherwise the character following the
// backslash ('u' = \u00XX).  0x7f is handled separately (escaped only with
// ensure_ascii, as Python).
constexpr auto kEscapes = [] {
    struct Table { char e[128]; } t{};
    for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
    t.e[static_cast<int>('"')] = '"';
    t.e[static_cast<int>('\\')] = '\\';
    t.e[static_cast<int>('\n')] = 'n';
    t.e[static_cast<int>('\r')] = 'r';
    t.e[static_cast<int>('\t')] = 't';
    t.e[static_cast<int>('\b')] = 'b';
    t.e[static_cast<int>('\f')] = 'f';
    return t;
}();

inline void append_u_escape(std::string& out, unsigned unit) {
    const char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(buf, 6);
}

inline void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
        append_u_escape(out, static_cast<unsigned>(cp));
    }
}

// Bytes that need no change are copied in runs by flush, rather than one append per byte. run
// always marks the first byte not yet written.
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    const auto* run = p;  // start of bytes not yet copied to out
    auto flush = [&] {
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    };
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            const char e = kEscapes.e[c];
            if (e == 0 && !(c == 0x7F && ensure_ascii)) {
                ++p;
                continue;
            }
            flush();
            if (e == 'u' || e == 0) {
                append_u_escape(out, c);
            } else {
                const char buf[2] = {'\\', e};
                out.append(buf, 2);
            }
            run = ++p;
            continue;
        }
        const Decoded d = decode_utf8(p, end);
        // Valid multibyte text stays raw UTF-8 when ensure_ascii is off.
        if (d.valid && !ensure_ascii) {
            p += d.len;  // stays part of the raw run
            continue;
        }
        flush();
        if (ensure_ascii) append_escaped_code_point(out, d.cp);
        else out.append("\xEF\xBF\xBD", 3);  // U+FFFD
        p += d.len;
        run = p;
    }
    flush();
    out.push_back('"');
}

// Python's str ordering: by code point.  For valid UTF-8 this is byte order;
// decoding also orders ill-formed keys as the U+FFFD text they are written as.
bool key_less(std::string_view a, std::string_view b) {
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    const auto* const ea = pa + a.size();
    const auto* const eb = pb + b.size();
    while (pa < ea && pb < eb) {
        // Equal ASCII bytes are skipped without decoding.
        if (*pa == *pb && *pa < 0x80) {
            ++pa;
            ++pb;
            continue;
        }
        const Decoded da = decode_utf8(pa, ea);
        const Decoded db = decode_utf8(pb, eb);
        if (da.cp != db.cp) return da.cp < db.cp;
        pa += da.len;
        pb += db.len;
    }
    // A proper prefix sorts first ("a" before "ab"), and equal keys compare as not less.
    return pa == ea && pb != eb;
}

void append_float(std::string& out, double d) {
    // Shortest round-trip digits, in scientific form "d[.ddd]e±XX".
    char sci[32];
    // to_chars gives the shortest round-trip digits. For example, 1234.5 gives "1.2345e+03", which
    // yields digits "12345", exp10 3 and decpt 4, and the code then prints "1234.5".
    const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* const sci_end = res.ptr;
    const auto sci_len = static_cast<std::size_t>(sci_end - sci);

    const char* p = sci;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    char digits[24];
    std::size_t ndigits = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[ndigits++] = *p;
    }
    ++p;  // 'e'
    int exp10 = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(*p == '+' ? p + 1 : p, sci_end, exp10);
    const int decpt = exp10 + 1;  // value = 0.d1d2...dn x 10^decpt

    // CPython's float_repr_style 'short', format code 'r'.
    if (decpt <= -4 || decpt > 16) {
        out.append(sci, sci_len);  // already "d[.ddd]e±XX" with >= 2 exponent digits
        return;
    }
    if (negative) out.push_back('-');
    const auto n = static_cast<int>(ndigits);
    if (decpt <= 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, ndigits);
    } else if (decpt < n) {
        out.append(digits, static_cast<std::size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, ndigits - static_cast<std::size_t>(decpt));
    } else {
        out.append(digits, ndigits);
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out.append(".0", 2);
    }
}

class Writer {
public:
    Writer(std::string& out, const TextForm& form) : out_(out), form_(form) {}

    void write(const boost::json::value& v, int depth) {
        switch (v.kind()) {
            case boost::json::kind::null:
                out_.append("null", 4);
                break;
            case boost::json::kind::bool_:
                if (v.get_bool()) out_.append("true", 4);
                else out_.append("false", 5);
                break;
            case boost::json::kind::int64:
                append_integer(v.get_int64());
                break;
            case boost::json::kind::uint64:
                append_integer(v.get_uint64());
                break;
            case boost::json::kind::double_:
                append_json_double(v.get_double());
                break;
            case boost::json::kind::string: {
                const boost::json::string& s = v.get_string();
                append_string(out_, std::string_view(s.data(), s.size()), form_.ensure_ascii);
                break;
            }
            case boost::json::kind::array:
                write_array(v.get_array(), depth);
                break;
            case boost::json::kind::object:
                write_object(v.get_object(), depth);
                break;
        }
    }

private:
    template <class Int>
    void append_integer(Int i) {
        // 24 bytes hold any 64-bit integer with its sign.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, i);
        out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
    }

    void append_json_double(double d) {
        // NaN and the infinities are written as the bare words Python's json.dumps writes by
        // default, which strict JSON does not allow.
        if (std::isnan(d)) out_.append("NaN", 3);
        else if (std::isinf(d)) out_.append(d > 0 ? "Infinity" : "-Infinity");
        else append_float(out_, d);
    }

    // Before the first item (depth = depth of the items) ...
    void open_items(int depth) {
        // A negative indent keeps the output on one line. An indent of 0 still breaks lines, but
        // indents nothing.
        if (form_.indent >= 0) newline(depth);
    }
    // ... between two items ...
    void between_items(int depth) {
        out_.append(form_.item_separator);
        if (form_.indent >= 0) newline(depth);
    }
    // ... and after the last one (depth = depth of the container).
    void close_items(int depth) {
        if (form_.indent >= 0) newline(depth);
    }

    void newline(int depth) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(form_.indent) * static_cast<std::size_t>(depth), ' ');
    }

    void write_array(const boost::json::array& a, int depth) {
        // An empty container stays "[]" or "{}" even when indenting, as Python writes it.
        if (a.empty()) {
            out_.append("[]", 2);
            return;
        }
        out_.push_back('[');
        open_items(depth + 1);
        bool first = true;
        for (const boost::json::value& item : a) {
            if (!first) between_items(depth + 1);
            first = false;
            write(item, depth + 1);
        }
        close_items(depth);
        out_.push_back(']');
    }

    void write_member(const boost::json::key_value_pair& kv, int depth) {
        const auto key = kv.key();
        append_string(out_, std::string_view(key.data(), key.size()), form_.ensure_ascii);
        out_.append(form_.key_separator);
        write(kv.value(), depth);
    }

    void write_object(const boost::json::object& o, int depth) {
        if (o.empty()) {
            out_.append("{}", 2);
            return;
        }
        out_.push_back('{');
        open_items(depth + 1);
        // Pointers to the members are sorted, so the object itself is never reordered.
        if (form_.sort_keys && o.size() > 1) {
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            std::stable_sort(members.begin(), members.end(),
                             [](const boost::json::key_value_pair* x,
                                const boost::json::key_value_pair* y) {
                                 const auto kx = x->key();
                                 const auto ky = y->key();
                                 return key_less(std::string_view(kx.data(), kx.size()),
                                                 std::string_view(ky.data(), ky.size()));
                             });
            bool first = true;
            for (const auto* kv : members) {
                if (!first) between_items(depth + 1);
                first = false;
                write_member(*kv, depth + 1);
            }
        } else {
            bool first = true;
            for (const auto& kv : o) {
                if (!first) between_items(depth + 1);
                first = false;
                write_member(kv, depth + 1);
            }
        }
        close_items(depth);
        out_.push_back('}');
    }

    // The Writer only refers to the output and the form, so both must outlive it. dump_to ensures
    // this by using the Writer as a temporary.
    std::string& out_;
    const TextForm& form_;
};

}  // namespace

void dump_to(std::string& out, const boost::json::value& v, const TextForm& form) {
    Writer(out, form).write(v, 0);
}

std::string dump(const boost::json::value& v, const TextForm& form) {
    std::string out;
    out.reserve(256);
    dump_to(out, v, form);
    return out;
}

std::string python_float_repr(double d) {
    // These are repr spellings ("nan", "inf"), which differ from the "NaN" and "Infinity" that
    // dump writes.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string out;
    append_float(out, d);
    return out;
}

}  // namespace rigd::json
