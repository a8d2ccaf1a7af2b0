#pragma once
// The subsystems in mounting order. Each may have start-up work (run in this order before the application
// is assembled) and routes (mounted in this order under its tag; the first group declaring a route answers).

#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "service/services.hpp"

namespace rigd::service {

struct Subsystem {
    std::string_view router;
    std::string_view tag;
    void (*initialise)(Services&) = nullptr;
    void (*register_routes)(http::RouteGroup&, Services&) = nullptr;
};

const std::vector<Subsystem>& subsystems();

}  // namespace rigd::service
