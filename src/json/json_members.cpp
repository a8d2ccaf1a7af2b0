/*
 * Lenient readers for JSON members, where a missing or mistyped member yields an empty or absent
 * result instead of an error.
 */
#include "json/json_members.hpp"

#include <limits>

namespace rigd::json {
namespace bj = boost::json;

std::string text_member(const bj::object& object, std::string_view name) {
    const bj::value* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<long long> integer_member(const bj::object& object, std::string_view name) {
    const bj::value* value = object.if_contains(name);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    // An unsigned value above the long long maximum, such as 2^63, reads as absent. So do doubles,
    // even whole ones like 3.0.
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return static_cast<long long>(value->get_uint64());
    }
    return std::nullopt;
}

}  // namespace rigd::json
