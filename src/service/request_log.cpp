#include "service/request_log.hpp"

#include <boost/json.hpp>

#include "common/secrets.hpp"
#include "common/utf8.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::service {

std::string mask_url_secrets(const std::string& url) {
    const std::size_t question = url.find('?');
    if (question == std::string::npos) return url;
    const std::size_t hash = url.find('#', question);
    const std::string_view query =
        std::string_view(url).substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
    const std::optional<std::string> masked = mask_form_secrets(query);
    return url.substr(0, question + 1) + (masked ? *masked : std::string(kMaskedSecret)) +
           (hash == std::string::npos ? "" : url.substr(hash));
}

std::string mask_body_secrets(const std::string& body) {
    std::string text = to_valid_utf8(body);
    // Most bodies name no secret at all: they are kept as sent without building a document.
    if (!names_secret(text)) return text;
    boost::system::error_code ec;
    boost::json::value parsed = json::parse(text, ec);
    if (!ec) {
        return mask_secret_members(parsed) ? json::dump(parsed, json::TextForm::python_default()) : text;
    }
    // Not JSON: a form body keeps its other fields; anything else that names a secret cannot be taken
    // apart safely (a typo, a truncated body, escapes), so none of it is shown.
    std::optional<std::string> form = mask_form_secrets(text);
    return form ? std::move(*form) : std::string(kMaskedSecret);
}

void RequestLog::capture(const http::Request& request) {
    boost::json::object headers;
    for (const auto& [name, value] : request.headers) {
        if (headers.contains(name)) continue;  // a repeated header keeps its first value
        headers[name] = is_secret_name(name) ? std::string(kMaskedSecret) : to_valid_utf8(value);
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
