#pragma once
// Parsing JSON text into boost::json values with every number read exactly as written: doubles are
// converted with correct rounding (the library's own fast conversion can be one unit in the last place
// off), so a value read and written back keeps its digits, as Python's json module does.

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace rigd::json {

struct ParseOptions {
    bool allow_invalid_utf8 = false;
    std::size_t max_depth = 256;
};

// On failure `ec` is set and `consumed` (when given) tells how many bytes were accepted before the error.
boost::json::value parse(std::string_view text, boost::system::error_code& ec, std::size_t* consumed = nullptr,
                         const ParseOptions& options = {});

}  // namespace rigd::json
