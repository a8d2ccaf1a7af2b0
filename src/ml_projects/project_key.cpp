/*
 * Builds the project key from a name and a creation time: an ASCII slug of the name, a local
 * timestamp and a short SHA-1 hex prefix. `to_ascii` transliterates with ICU; `slugify` filters,
 * trims, lower-cases and joins blank and hyphen runs. `project_key` combines the first 12 slug
 * characters with the timestamp and a hash of "<name>_<timestamp>", so the key is deterministic
 * for a name and a second.
 */
#include "ml_projects/project_key.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <boost/uuid/detail/sha1.hpp>
#include <cctype>
#include <cstdio>
#include <memory>

namespace rigd::ml_projects {

namespace {

// If the transliterator cannot be made, the text comes back unconverted, and `slugify` then drops
// its non-ASCII bytes.
std::string to_ascii(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // Other scripts become Latin syllables first, then Latin letters lose their accents.
    std::unique_ptr<icu::Transliterator> transliterator(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_SUCCESS(status) && transliterator) transliterator->transliterate(unicode);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string local_timestamp(std::time_t created) {
    std::tm local{};
    localtime_r(&created, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// Prints the digest's first element as eight zero-padded hex digits and keeps the first six.
std::string sha1_prefix(const std::string& text) {
    boost::uuids::detail::sha1 hasher;
    hasher.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type digest;
    hasher.get_digest(digest);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(digest[0]));
    return std::string(hex, 6);
}

}  // namespace

// Example: "  Hello, World -- test " loses the comma, is trimmed to "Hello World -- test" and
// becomes "hello-world-test". Hyphens at either end are not trimmed, so "-a-" stays "-a-".
std::string slugify(std::string_view text) {
    std::string kept;
    for (const char c : to_ascii(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // The 0x80 test keeps any byte left outside ASCII out, and keeps `isalnum` to plain ASCII.
        if (byte < 0x80 && (std::isalnum(byte) || c == '_' || c == '-' || std::isspace(byte))) kept += c;
    }
    const auto first = kept.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return "";
    kept = kept.substr(first, kept.find_last_not_of(" \t\n\r\f\v") - first + 1);
    std::string slug;
    bool in_run = false;
    for (const char c : kept) {
        if (c == '-' || std::isspace(static_cast<unsigned char>(c))) {
            if (!in_run) slug += '-';
            in_run = true;
        } else {
            slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_run = false;
        }
    }
    return slug;
}

// Example: "My Project" gives "my-project_<timestamp>_<6 hex>". A slug shorter than 12 is kept
// whole, and an empty one makes the key begin with "_".
std::string project_key(const std::string& project_name, std::time_t created) {
    const std::string timestamp = local_timestamp(created);
    return slugify(project_name).substr(0, 12) + "_" + timestamp + "_" + sha1_prefix(project_name + "_" + timestamp);
}

}  // namespace rigd::ml_projects
