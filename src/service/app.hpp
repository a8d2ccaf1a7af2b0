#pragma once
// The assembled HTTP application: request log outermost, then the cross-origin policy, then the routes.
// Built once at start-up; serves on the event loop.

#include <string>

#include "http/openapi.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "service/cors.hpp"
#include "service/request_log.hpp"
#include "service/services.hpp"

namespace rigd::service {

struct ApiSettings {
    http::ApiInfo info;
    std::string allow_origins;
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    http::ServerLimits limits;
};

// Section [api] of the service settings; a missing required key or a bad number throws SettingsError.
ApiSettings read_api_settings(const IniFile& service_settings);

class ServiceApp final : public http::Application {
public:
    ServiceApp(Services& services, const ApiSettings& api);

    boost::asio::awaitable<http::Response> handle(http::Request& request) override;
    bool accepts_websocket(const http::Request& request) const override;
    boost::asio::awaitable<void> serve_websocket(std::shared_ptr<http::WebSocketConnection> connection,
                                                 http::Request& request) override;

private:
    void mount_own_routes(Services& services);

    http::ApiInfo info_;
    CorsPolicy cors_;
    RequestLog request_log_;
    http::Router router_;
    std::string openapi_text_;  // the routes never change after start-up
};

}  // namespace rigd::service
