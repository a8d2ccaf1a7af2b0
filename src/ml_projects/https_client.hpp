#pragma once
// HTTPS requests through curl, run as a child process: only https (redirects included), the server's certificate
// always verified against the system's authorities, or against one CA file (the setting, else $SSL_CERT_FILE).
// Blocking: call from worker threads only. Failures to connect or verify throw with curl's own words.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/settings.hpp"

namespace rigd::ml_projects {

struct HttpsClient {
    std::optional<std::filesystem::path> ca_file;

    // [ml_projects] ca_file, else $SSL_CERT_FILE, else the system's authorities.
    static HttpsClient from_settings(const Settings& settings);

    struct Answer {
        int status = 0;
        std::string body;
    };
    // GET, body in memory.
    Answer get(const std::string& url, std::optional<std::chrono::seconds> timeout) const;
    // GET into a file (the status says whether the body is the file's); redirects followed.
    int download(const std::string& url, const std::filesystem::path& destination) const;
    // HEAD following redirects: the last answer's Content-Length, when it has one.
    std::optional<std::uint64_t> content_length(const std::string& url) const;
};

// Whether the address has this scheme (case-insensitive).
bool has_scheme(const std::string& url, const std::string& scheme);

}  // namespace rigd::ml_projects
