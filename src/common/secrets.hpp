#pragma once
// The one list of names whose values are secrets (passwords, access tokens, credentials in headers), and
// the masking every path that shows outside input uses: the request log, echoed inputs of 422 answers.
// Names compare without regard to case. Pure functions, safe from any thread.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rigd {

// Shown in place of a secret: tells that a value was present, not what it was.
inline constexpr std::string_view kMaskedSecret = "********";

bool is_secret_name(std::string_view name);

// Whether the text mentions a secret name in any spelling a reader could decode: plain, with JSON escapes
// (\u0077) or with percent-encoding (%77), in any case.
bool names_secret(std::string_view text);

// Replaces the value of every member named as a secret, at any depth, by the placeholder. True when
// something was masked.
bool mask_secret_members(boost::json::value& value);

// A query or form text (a=1&b=2) with the values of secret keys (percent-decoded, any case) masked.
// Nothing when a piece that is not a secret's value still names a secret (an encoded body inside a value,
// a key without '='): such a text can only be shown whole-masked.
std::optional<std::string> mask_form_secrets(std::string_view text);

}  // namespace rigd
