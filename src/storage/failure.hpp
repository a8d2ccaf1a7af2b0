#pragma once
// How storage steps fail: with a text that reaches the client as the "detail" of a 500 answer. Each layer that
// catches a failure and passes it on (the mount or unmount operation, then the route) puts "500: " in front,
// so a failed command of a mount reads "500: 500: Command failed: ..." and a failed listing of GET /ssds
// "500: ..."; the application reads these texts as they stand.

#include <stdexcept>
#include <string>
#include <string_view>

namespace rigd::storage {

class StorageFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::string layered(std::string_view text) { return "500: " + std::string(text); }

}  // namespace rigd::storage
