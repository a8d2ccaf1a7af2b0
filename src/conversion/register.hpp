#pragma once
// Routes of the model conversion module: the format list, the conversion, the model deletion and the choices
// of the conversion dialog. The module keeps no state between requests.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::conversion {

void register_conversion(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::conversion
