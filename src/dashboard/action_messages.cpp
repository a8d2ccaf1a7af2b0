/*
 * Checks and describes dashboard action messages. parse_action_message reads a JSON value into an
 * ActionMessageDTO. When that reading adds no errors, it runs the extra UUID-4 and date-time
 * checks, and it returns the record only if none of them added an error. describe_errors turns the
 * collected errors into one line of text, and echo_text gives the reply for a message that passed.
 */
#include "dashboard/action_messages.hpp"

#include <cctype>
#include <regex>

#include "json/json_text.hpp"

namespace rigd::dashboard {

namespace {

bool is_hex(std::string_view text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A year divisible by 100 but not by 400 is not a leap year; one divisible by 400 is.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string loc_text(const boost::json::array& loc) {
    std::string text;
    for (const auto& part : loc) {
        if (!text.empty()) text += ".";
        // String parts are joined with ".", and other parts are dumped as JSON, so ["items", 0]
        // gives "items.0".
        text += part.is_string() ? std::string(part.get_string()) : json::dump(part);
    }
    return text.empty() ? "(message)" : text;
}

}  // namespace

bool is_uuid4_text(std::string_view text) {
    // The spellings Python's uuid module reads: braces or a urn prefix around 32 hex digits, hyphenated or not.
    if (text.starts_with("urn:uuid:")) {
        // A bare 32- or 36-character text passes through both branches unchanged.
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // This rejects a hyphen anywhere but positions 8, 13, 18 and 23, and also any other
            // character in those places.
            if (hyphen_place != (text[i] == '-')) return false;
            if (!hyphen_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return false;
    }
    // Index 12 of the 32 digits is the version digit, the first character of the third hyphenated
    // group.
    return is_hex(digits) && digits[12] == '4';
}

bool is_date_time_text(std::string_view text) {
    static const std::regex kDateTime(
        R"((\d{4})-(\d{2})-(\d{2}))"
        R"((?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d{1,6})?)?(?:[Zz]|[+-]\d{2}(?::?\d{2})?)?)?)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, kDateTime)) return false;
    // Absent time parts count as 0, so a date alone passes the hour, minute and second checks.
    const auto number = [&](int group) { return match[group].matched ? std::stoi(match[group].str()) : 0; };
    const int year = number(1), month = number(2), day = number(3);
    // February 29 passes only in a leap year, and month 13 or day 0 fail.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    return number(4) < 24 && number(5) < 60 && number(6) < 60;
}

std::optional<ActionMessageDTO> parse_action_message(const boost::json::value& message, http::FieldErrors& errors) {
    ActionMessageDTO record;
    // Only errors added by this call count; errors already in the collection are left alone.
    const std::size_t before = errors.size();
    http::read_value(message, record, boost::json::array{}, errors);
    // The extra checks run only when the basic reading succeeded, and their errors are added to
    // the same collection.
    if (errors.size() == before && message.is_object()) {
        const auto& object = message.get_object();
        if (object.contains("uuid") && !is_uuid4_text(*record.uuid)) {
            errors.add("uuid_version", "UUID version 4 expected", boost::json::array{"uuid"}, object.at("uuid"),
                       boost::json::object{{"expected_version", 4}});
        }
        if (object.contains("timestamp") && !is_date_time_text(*record.timestamp)) {
            http::records::add_error(errors, "datetime_from_date_parsing",
                                     "Input should be a valid datetime or date", boost::json::array{"timestamp"},
                                     object.at("timestamp"));
        }
    }
    if (errors.size() != before) return std::nullopt;
    return record;
}

std::string describe_errors(const http::FieldErrors& errors) {
    std::string text = std::to_string(errors.size()) +
                       (errors.size() == 1 ? " validation error" : " validation errors") + " for ActionMessageDTO";
    const auto& listed = errors.listed();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& error = listed[i];
        text += (i == 0 ? ": " : "; ") + loc_text(error.loc) + ": " + error.msg + " [type=" + error.type +
                ", input_value=" + json::dump(error.input) + "]";
    }
    return text;
}

std::string echo_text(const ActionMessageDTO& message) {
    // An enum value that has no name gives the empty fallback. The flag is spelled "True" or
    // "False", and a missing frequency is spelled "None".
    return "Received and processed message: " + std::string(boost::describe::enum_to_string(message.type, "")) +
           " - " + message.action + " - " + (message.enabled ? "True" : "False") + " - " +
           (message.frequency ? std::to_string(*message.frequency) : "None");
}

}  // namespace rigd::dashboard
