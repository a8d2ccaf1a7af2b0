/*
 * Runs curl as a child process for each request and reads what it captured. curl_base builds the
 * shared arguments (https only, also across redirects, plus an optional CA file), and run_curl
 * checks the scheme, adds the timeout and address, runs curl and turns a failed run into an
 * exception. get and download ask curl to print the status after the body, and
 * status_after_last_line splits it off. content_length instead reads the header lines that a HEAD
 * request prints.
 */
#include "ml_projects/https_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/child_process.hpp"

namespace rigd::ml_projects {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> curl_base(const HttpsClient& client) {
    // --proto and --proto-redir set to "=https" refuse any other scheme, both on the first request
    // and on each redirect that --location follows.
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--location", "--proto", "=https",
                                     "--proto-redir", "=https"};
    if (client.ca_file) {
        argv.push_back("--cacert");
        argv.push_back(client.ca_file->string());
    }
    return argv;
}

CapturedRun run_curl(std::vector<std::string> argv, const std::string& url,
                     std::optional<std::chrono::seconds> timeout = std::nullopt) {
    // Checked before curl starts, so a non-https address never spawns a process.
    if (!has_scheme(url, "https")) throw std::runtime_error("Only https addresses are fetched: " + url);
    if (timeout) {
        argv.push_back("--max-time");
        argv.push_back(std::to_string(timeout->count()));
    }
    // "--" keeps an address that begins with a dash from reading as an option.
    argv.push_back("--");
    argv.push_back(url);
    ProcessOptions options;
    options.argv = std::move(argv);
    auto [run, ec] = run_and_capture(options);
    if (ec) throw std::runtime_error("Cannot run curl: " + ec.message());
    // No --fail is passed, so an HTTP error status such as 404 still exits 0 and is reported as
    // the status. Only transport failures land here, with curl's stderr (trailing newlines
    // trimmed) as the message.
    if (run.status != 0) {
        std::string cause = run.err;
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
        throw std::runtime_error(cause.empty() ? "curl failed with status " + std::to_string(run.status) : cause);
    }
    return run;
}

// Example: body "abc" with write-out "\n200" gives "abc\n200". The cut at index 3 leaves "abc" in
// out and parses "200". Without any newline, the whole text is taken as the code and out becomes
// empty.
int status_after_last_line(std::string& out) {
    const auto cut = out.rfind('\n');
    const std::string code = cut == std::string::npos ? out : out.substr(cut + 1);
    out.resize(cut == std::string::npos ? 0 : cut);
    try {
        return std::stoi(code);
    } catch (const std::exception&) {
        throw std::runtime_error("No HTTP status from curl");
    }
}

}  // namespace

bool has_scheme(const std::string& url, const std::string& scheme) {
    if (url.size() < scheme.size() + 3) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return url.compare(scheme.size(), 3, "://") == 0;
}

HttpsClient HttpsClient::from_settings(const Settings& settings) {
    HttpsClient client;
    const std::string configured = settings.load_service_config().get_or("ml_projects", "ca_file", "");
    if (!configured.empty()) {
        client.ca_file = configured;
    } else if (const char* variable = std::getenv("SSL_CERT_FILE"); variable != nullptr && *variable != '\0') {
        client.ca_file = variable;
    }
    return client;
}

HttpsClient::Answer HttpsClient::get(const std::string& url, std::optional<std::chrono::seconds> timeout) const {
    std::vector<std::string> argv = curl_base(*this);
    argv.insert(argv.end(), {"--write-out", "\n%{http_code}"});
    CapturedRun run = run_curl(std::move(argv), url, timeout);
    Answer answer;
    answer.status = status_after_last_line(run.out);
    answer.body = std::move(run.out);
    return answer;
}

int HttpsClient::download(const std::string& url, const fs::path& destination) const {
    std::vector<std::string> argv = curl_base(*this);
    argv.insert(argv.end(), {"--output", destination.string(), "--write-out", "\n%{http_code}"});
    CapturedRun run = run_curl(std::move(argv), url);
    return status_after_last_line(run.out);
}

std::optional<std::uint64_t> HttpsClient::content_length(const std::string& url) const {
    std::vector<std::string> argv = curl_base(*this);
    argv.push_back("--head");
    const CapturedRun run = run_curl(std::move(argv), url);
    // With redirects curl prints every answer's headers; the last answer's count.
    std::optional<std::uint64_t> length;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Each status line starts a new answer, so a length seen on a redirect answer is dropped:
        // a 301 with length 0 followed by a 200 with 1234 yields 1234.
        if (line.rfind("HTTP/", 0) == 0) length.reset();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != "content-length") continue;
        try {
            // stoull skips the leading space and stops at the trailing '\r'. A value it cannot
            // parse clears the length.
            length = std::stoull(line.substr(colon + 1));
        } catch (const std::exception&) {
            length.reset();
        }
    }
    return length;
}

}  // namespace rigd::ml_projects
