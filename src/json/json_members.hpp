#pragma once
// Members of JSON objects read from the service's own files and helpers' messages, where a missing or mistyped
// member reads as absent rather than failing.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rigd::json {

// The member's text; empty when it is missing or not a string.
std::string text_member(const boost::json::object& object, std::string_view name);

// The member's whole number; nothing when it is missing or not a whole number.
std::optional<long long> integer_member(const boost::json::object& object, std::string_view name);

}  // namespace rigd::json
