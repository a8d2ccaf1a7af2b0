#include "common/secrets.hpp"

#include <boost/json.hpp>
#include <cctype>

namespace rigd {
namespace {

// Every secret the service takes: request bodies and queries (sudo password, model-hub token, the two
// passwords of a multi-node set-up) and the credential headers.
constexpr std::string_view kSecretNames[] = {"password",      "hf_access_token",     "server_password",
                                             "client_password", "authorization", "proxy-authorization",
                                             "cookie"};

// The cast to unsigned char comes first because std::tolower is undefined for negative char
// values, which bytes of 0x80 and above give.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads exactly `digits` hex digits starting at `at`, or gives -1 when the text is too short or
// any digit is not hex; for example "%4A" read at 1 with 2 digits gives 4*16+10 = 74.
int hex_run(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int digit = hex_value(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Lower case with \uXXXX and %XX decoded (non-ASCII code points become '?': no secret name holds one).
std::string decoded_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            const int code = hex_run(text, i + 2, 4);
            if (code >= 0) {
                // Every table name is ASCII, so collapsing code points of 0x80 and above to '?'
                // cannot hide a match.
                out += code < 0x80 ? lower(static_cast<char>(code)) : '?';
                i += 5;
                continue;
            }
        } else if (c == '%') {
            const int code = hex_run(text, i + 1, 2);
            if (code >= 0) {
                out += lower(static_cast<char>(code));
                i += 2;
                continue;
            }
        }
        // A backslash or '%' not followed by valid hex digits is kept as it stands.
        out += lower(c);
    }
    return out;
}

// Form decoding of a key: %XX becomes its byte and '+' becomes a space, so "pass%77ord" gives
// "password".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int code = text[i] == '%' ? hex_run(text, i + 1, 2) : -1;
        if (code >= 0) {
            out += static_cast<char>(code);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

}  // namespace

// The size check comes first, so a name that only begins with or contains a secret name does not
// match here; "Authorization" matches because only the input side is lowered.
bool is_secret_name(std::string_view name) {
    for (const auto secret : kSecretNames) {
        if (name.size() == secret.size() &&
            std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) { return lower(a) == b; })) {
            return true;
        }
    }
    return false;
}

// A substring search over the decoded text, so "x_password_y" or "%70assword" both count as naming
// a secret.
bool names_secret(std::string_view text) {
    const std::string plain = decoded_lower(text);
    for (const auto secret : kSecretNames) {
        if (plain.find(secret) != std::string::npos) return true;
    }
    return false;
}

bool mask_secret_members(boost::json::value& value) {
    bool masked = false;
    if (value.is_object()) {
        for (auto& member : value.get_object()) {
            if (is_secret_name(member.key())) {
                // The whole value is replaced, whatever its type, so an object under a secret name
                // is not walked any further.
                member.value() = kMaskedSecret;
                masked = true;
            } else {
                // The recursive call comes before "|| masked" so that it is never short-circuited:
                // every sibling is still visited after something has been masked.
                masked = mask_secret_members(member.value()) || masked;
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value.get_array()) masked = mask_secret_members(item) || masked;
    }
    return masked;
}

std::optional<std::string> mask_form_secrets(std::string_view text) {
    std::string masked;
    masked.reserve(text.size());
    std::size_t start = 0;
    // Using <= also handles the piece after a trailing '&', and empty text as one empty piece:
    // "a=1&" gives "a=1&" and "" gives "".
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        // The separator goes before every piece except the first, so the output keeps the pieces'
        // order and count.
        if (start > 0) masked += '&';
        // Only the decoded key is checked, and the key is copied as it was written:
        // "user=x&Pass%77ord=abc" gives "user=x&Pass%77ord=********".
        if (equals != std::string_view::npos && is_secret_name(percent_decoded(piece.substr(0, equals)))) {
            masked.append(piece.substr(0, equals + 1));
            masked += kMaskedSecret;
        } else if (names_secret(piece)) {
            return std::nullopt;
        } else {
            masked.append(piece);
        }
        // After the last piece, end is text.size(), so start becomes size+1 and the loop ends.
        start = end + 1;
    }
    return masked;
}

}  // namespace rigd
