#include "service/request_log.hpp"

#include <boost/json.hpp>
#include <boost/url/decode_view.hpp>
#include <regex>

#include "common/utf8.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::service {
namespace {

constexpr std::string_view kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie"};
constexpr std::string_view kSecretQueryParams[] = {"server_password", "client_password"};
constexpr std::string_view kSecretBodyFields[] = {"password", "HF_access_token", "server_password", "client_password"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
    for (const auto candidate : names) {
        if (candidate == name) return true;
    }
    return false;
}

std::string percent_decoded(std::string_view text) {
    try {
        std::string out;
        for (char c : boost::urls::decode_view(text)) out += c == '+' ? ' ' : c;
        return out;
    } catch (const std::exception&) {
        return std::string(text);  // not valid percent-encoding: compare as sent
    }
}

}  // namespace

std::string mask_url_secrets(const std::string& url) {
    const std::size_t question = url.find('?');
    if (question == std::string::npos) return url;
    const std::size_t hash = url.find('#', question);
    const std::string query = url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
    std::string masked;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string piece = query.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        const std::string key = percent_decoded(piece.substr(0, equals));
        if (equals != std::string::npos && is_one_of(key, kSecretQueryParams)) {
            piece = piece.substr(0, equals + 1) + std::string(kMaskedSecret);
        }
        if (start > 0) masked += '&';
        masked += piece;
        start = end + 1;
    }
    return url.substr(0, question + 1) + masked + (hash == std::string::npos ? "" : url.substr(hash));
}

std::string mask_body_secrets(const std::string& body) {
    const std::string text = to_valid_utf8(body);
    boost::system::error_code ec;
    boost::json::value parsed = json::parse(text, ec);
    if (ec) {
        // Not JSON after all, but a secret must not reach the log through a typo in the body either.
        static const std::regex secret(
            R"re(("(?:password|HF_access_token|server_password|client_password)"\s*:\s*)"(?:[^"\\]|\\.)*")re");
        return std::regex_replace(text, secret, "$1\"" + std::string(kMaskedSecret) + "\"");
    }
    if (!parsed.is_object()) return text;
    bool masked = false;
    for (auto& member : parsed.as_object()) {
        if (is_one_of(member.key(), kSecretBodyFields)) {
            member.value() = kMaskedSecret;
            masked = true;
        }
    }
    return masked ? json::dump(parsed, json::TextForm::python_default()) : text;
}

void RequestLog::capture(const http::Request& request) {
    boost::json::object headers;
    for (const auto& [name, value] : request.headers) {
        if (headers.contains(name)) continue;  // a repeated header keeps its first value
        headers[name] = is_one_of(name, kSecretHeaders) ? std::string(kMaskedSecret) : to_valid_utf8(value);
    }
    boost::json::object entry{{"method", request.method},
                              {"url", to_valid_utf8(mask_url_secrets(request.url))},
                              {"headers", std::move(headers)},
                              {"body", mask_body_secrets(request.body)}};
    entries_.push_back(std::move(entry));
    while (entries_.size() > kCapacity) entries_.pop_front();
}

boost::json::array RequestLog::entries() const {
    boost::json::array out;
    for (const auto& entry : entries_) out.push_back(entry);
    return out;
}

}  // namespace rigd::service
