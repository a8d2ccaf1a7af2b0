#pragma once
// The last ten HTTP requests, kept in memory for GET /logs, with every secret masked before it is stored.
// Written and read on the event loop only.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <deque>
#include <string>

#include "common/secrets.hpp"
#include "http/request.hpp"

namespace rigd::service {

class RequestLog {
public:
    static constexpr std::size_t kCapacity = 10;

    void capture(const http::Request& request);
    // Oldest first.
    boost::json::array entries() const;

private:
    std::deque<boost::json::object> entries_;
};

// The parts of an entry, masked; exposed for tests.
std::string mask_url_secrets(const std::string& url);
std::string mask_body_secrets(const std::string& body);

}  // namespace rigd::service
