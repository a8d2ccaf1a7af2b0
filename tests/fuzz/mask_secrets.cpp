// The request log's masking of secrets in URLs and bodies (rigd::service::mask_url_secrets, mask_body_secrets).
//
// Input: the first byte chooses how the rest is used, by its value modulo 4 (seeds use the digits):
//   0  a JSON object built from the rest: members separated by "\n", each "<key>\t<value>"; a key written as
//      a secret's name (with some letters as \u escapes, chosen by the value's first byte) gets the marker as
//      its value, other members keep the fuzz text as a string;
//   1  a text that is not JSON: the rest without quotes, backslashes or brackets, then "password": "<marker>",
//      then the rest again as it is;
//   2  a URL: the rest's first line as the path, the following lines as query pieces, one of which (placed by
//      the first byte) is a secret query parameter whose name has some characters percent-encoded;
//   3  the rest handed to both functions as it is.
// Fuzz text never holds the marker (it is cut out), so the marker can only come from a secret's value.
//
// Property: the marker never appears in a masked URL or body.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "service/request_log.hpp"

namespace {

using rigd::fuzz::check;

constexpr std::string_view kMarker = "Zq7SecretMarkerZq7";
constexpr std::string_view kBodySecrets[] = {"password", "HF_access_token", "server_password", "client_password"};
constexpr std::string_view kQuerySecrets[] = {"server_password", "client_password"};

std::string without_marker(std::string_view text) {
    std::string out(text);
    for (std::size_t at; (at = out.find(kMarker)) != std::string::npos;) out.erase(at, kMarker.size());
    return out;
}

std::string json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;  // bytes past ASCII as they are, valid UTF-8 or not
        }
    }
    return out + "\"";
}

// The name as a JSON string, the letters chosen by the bits of `spelling` written as \u escapes.
std::string escaped_name(std::string_view name, unsigned spelling) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((spelling >> (i % 8)) & 1U) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(name[i]));
            out += escape;
        } else {
            out += name[i];
        }
    }
    return out + "\"";
}

void check_masked(const std::string& masked, std::string_view what) {
    check(masked.find(kMarker) == std::string::npos, what);
}

void json_body(std::string_view rest) {
    std::string body = "{";
    bool secret = false;
    while (!rest.empty()) {
        std::string_view value = rigd::fuzz::take_until(rest, '\n');
        const std::string_view key = rigd::fuzz::take_until(value, '\t');
        if (body.size() > 1) body += ", ";
        const unsigned spelling = value.empty() ? 0 : static_cast<unsigned char>(value.front());
        bool named_secret = false;
        for (const auto name : kBodySecrets) {
            if (key == name) {
                body += escaped_name(name, spelling) + ": \"" + std::string(kMarker) + "\"";
                named_secret = secret = true;
            }
        }
        if (!named_secret) body += json_string(without_marker(key)) + ":" + json_string(without_marker(value));
    }
    if (!secret) body += std::string(body.size() > 1 ? ", " : "") + "\"password\": \"" + std::string(kMarker) + "\"";
    body += "}";
    check_masked(rigd::service::mask_body_secrets(body), "a secret member of a JSON body is masked");
}

// The text without the characters in `unwanted`, and then without the marker (cutting characters out first
// could join the pieces of a marker).
std::string without(std::string_view text, std::string_view unwanted) {
    std::string kept;
    for (const char c : text) {
        if (unwanted.find(c) == std::string_view::npos) kept += c;
    }
    return without_marker(kept);
}

void text_body(std::string_view rest) {
    const std::string body =
        without(rest, "\"\\{[") + "\"password\": \"" + std::string(kMarker) + "\"" + without_marker(rest);
    check_masked(rigd::service::mask_body_secrets(body), "a secret in a body that is not JSON is masked");
}

// The name with the characters chosen by the bits of `spelling` percent-encoded.
std::string percent_name(std::string_view name, unsigned spelling) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((spelling >> (i % 8)) & 1U) {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(name[i]));
            out += escape;
        } else {
            out += name[i];
        }
    }
    return out;
}

void url(std::string_view rest, unsigned choice) {
    std::string url = "http://127.0.0.1:8080" + without(rigd::fuzz::take_until(rest, '\n'), "?#");
    std::vector<std::string> pieces;
    while (!rest.empty()) pieces.push_back(without(rigd::fuzz::take_until(rest, '\n'), "&#"));
    const std::string secret = percent_name(kQuerySecrets[choice % 2], choice >> 1) + "=" + std::string(kMarker);
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(choice % (pieces.size() + 1)), secret);
    url += '?';
    for (std::size_t i = 0; i < pieces.size(); ++i) url += (i == 0 ? "" : "&") + pieces[i];
    check_masked(rigd::service::mask_url_secrets(url), "a secret query parameter is masked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = rigd::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            json_body(rest);
            break;
        case 1:
            text_body(rest);
            break;
        case 2:
            url(rest, size > 1 ? data[1] : 0);
            break;
        default:
            rigd::service::mask_url_secrets(std::string(rest));
            rigd::service::mask_body_secrets(std::string(rest));
            break;
    }
    return 0;
}
