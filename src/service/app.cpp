/*
 * Builds the service's HTTP application. It reads section [api], mounts each subsystem's route
 * group, then the service's own routes and the file routes, and renders the OpenAPI text once from
 * the finished router. handle takes each request through the request log, the CORS preflight, the
 * router, the HTTP metrics and the CORS headers, in that order. WebSocket upgrades are looked up
 * by path in the same router.
 */
#include "service/app.hpp"

#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "files/register.hpp"
#include "http/file_body.hpp"
#include "json/json_text.hpp"
#include "metrics/http_metrics.hpp"
#include "service/subsystems.hpp"

namespace rigd::service {

namespace {
constexpr std::string_view kDocsAssets = "/docs/assets";

// One entry of GET /logs (request_log.cpp), secrets already masked.
struct RequestLogEntry {
    std::string method;
    std::string url;
    boost::json::object headers;  // lower-cased name to the first value sent
    std::string body;
};
// Describing the struct lets answers<std::vector<RequestLogEntry>> derive the schema of GET /logs;
// the log itself stores JSON objects, so these member names must match the keys
// RequestLog::capture writes.
BOOST_DESCRIBE_STRUCT(RequestLogEntry, (), (method, url, headers, body))
}  // namespace

ApiSettings read_api_settings(const IniFile& ini) {
    ApiSettings api;
    api.info.title = ini.require("api", "title");
    api.info.description = ini.require("api", "description");
    api.info.version = ini.require("api", "version");
    api.allow_origins = ini.require("api", "allow_origins");
    api.host = ini.get_or("api", "host", "127.0.0.1");
    // The range is checked before the cast, so 70000 is rejected instead of wrapping to 4464
    // (70000 - 65536).
    const long long port = ini.get_int("api", "port").value_or(8080);
    if (port < 0 || port > 65535) {
        throw SettingsError("Setting 'port' in section [api] of " + ini.origin() + " is not a TCP port: " +
                            std::to_string(port));
    }
    api.port = static_cast<unsigned short>(port);
    // An absent request_timeout keeps the ServerLimits default; zero or a negative value stops
    // start-up.
    if (auto seconds = ini.get_int("api", "request_timeout")) {
        if (*seconds <= 0) throw SettingsError("Setting 'request_timeout' in section [api] must be positive");
        api.limits.request_timeout = std::chrono::seconds(*seconds);
    }
    return api;
}

ServiceApp::ServiceApp(Services& services, const ApiSettings& api) : info_(api.info), cors_(api.allow_origins) {
    // Mount order follows subsystems(); a subsystem without register_routes still gets its empty
    // group mounted.
    for (const auto& subsystem : subsystems()) {
        http::RouteGroup group{std::string(subsystem.router), std::string(subsystem.tag)};
        if (subsystem.register_routes != nullptr) subsystem.register_routes(group, services);
        router_.mount(std::move(group));
    }
    mount_own_routes(services);
    // This must follow every mount, because the text is rendered once and then served unchanged.
    openapi_text_ = json::dump(http::build_openapi(router_, info_));
}

void ServiceApp::mount_own_routes(Services& services) {
    const Settings& settings = services.settings;
    http::RouteGroup own{"main", ""};
    own.get("/logs", http::sync_handler([this](http::Request&) {
        return http::Response::json(request_log_.entries());
    })).answers<std::vector<RequestLogEntry>>(200).describe("Get Logs");
    own.get("/", http::sync_handler([](http::Request&) { return http::Response::redirect("/docs"); })).hidden();
    own.get("/docs", http::sync_handler([this](http::Request&) {
        return http::Response::html(http::docs_page(info_.title, "/openapi.json", std::string(kDocsAssets)));
    })).hidden();
    own.get("/openapi.json", http::sync_handler([this](http::Request&) {
        return http::Response::raw_json(openapi_text_);
    })).hidden();
    own.get("/docs/assets/{file}",
            http::sync_handler([assets = settings.docs_assets_dir()](http::Request& request) {
                auto response = http::static_file_response(assets, request.path_params.at("file"));
                // An empty answer from static_file_response becomes a plain 404.
                return response ? std::move(*response) : http::Response::detail(404, "Not Found");
            }))
        .hidden();

    // Only packaged builds serve the web UI, and there a missing folder stops start-up instead of
    // failing later per request.
    if (settings.packaged()) {
        const auto& web_root = settings.machine().web_ui_dir;
        std::error_code ec;
        if (!std::filesystem::is_directory(web_root, ec)) {
            throw SettingsError("Directory '" + web_root.string() + "' does not exist");
        }
        // The bare /web redirects to /web/ so the page's relative links resolve under /web/.
        own.get("/web", http::sync_handler([](http::Request&) { return http::Response::redirect("/web/"); })).hidden();
        own.get("/web/{path:path}", http::sync_handler([web_root](http::Request& request) {
                auto response = http::static_file_response(web_root, request.path_params.at("path"));
                return response ? std::move(*response) : http::Response::detail(404, "Not Found");
            }))
            .hidden();
    }
    router_.mount(std::move(own));

    http::RouteGroup file_routes{"files", ""};
    files::register_files(file_routes, services);
    router_.mount(std::move(file_routes));
}

boost::asio::awaitable<http::Response> ServiceApp::handle(http::Request& request) {
    // The request is logged before anything else, so preflights and failing requests also appear
    // in GET /logs.
    request_log_.capture(request);
    // A preflight is answered without routing and without being timed in the metrics.
    if (auto preflight = cors_.preflight(request)) co_return std::move(*preflight);
    const auto started = std::chrono::steady_clock::now();
    http::Response response = co_await router_.dispatch(request);
    // The measured time covers only the dispatch, not the logging or CORS work.
    metrics::HttpMetrics::record(request.method, request.route, response.status,
                                 std::chrono::steady_clock::now() - started);
    // The CORS headers go on after the metrics are recorded, onto whatever answer the router
    // produced.
    cors_.apply(request, response);
    co_return response;
}

bool ServiceApp::accepts_websocket(const http::Request& request) const {
    return router_.find_websocket(request.path) != nullptr;
}

boost::asio::awaitable<void> ServiceApp::serve_websocket(std::shared_ptr<http::WebSocketConnection> connection,
                                                         http::Request& request) {
    const auto* handler = router_.find_websocket(request.path);
    // A path with no handler does nothing; callers check accepts_websocket first.
    if (handler != nullptr) co_await (*handler)(std::move(connection), request);
}

}  // namespace rigd::service
