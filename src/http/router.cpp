#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/worker_pool.hpp"
#include "http/http_error.hpp"

namespace rigd::http {
namespace {

std::string escape_regex(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// "{name}" matches within one segment, "{name:path}" across segments, as the web frameworks users know.
void compile(Route& route) {
    if (route.path.find('{') == std::string::npos) return;
    route.literal = false;
    std::string expression = "^";
    std::size_t pos = 0;
    while (pos < route.path.size()) {
        const std::size_t open = route.path.find('{', pos);
        if (open == std::string::npos) {
            expression += escape_regex(route.path.substr(pos));
            break;
        }
        expression += escape_regex(route.path.substr(pos, open - pos));
        const std::size_t close = route.path.find('}', open);
        std::string name = route.path.substr(open + 1, close - open - 1);
        if (name.ends_with(":path")) {
            name.resize(name.size() - 5);
            expression += "(.*)";
        } else {
            expression += "([^/]+)";
        }
        route.param_names.push_back(std::move(name));
        pos = close + 1;
    }
    expression += "$";
    route.pattern = std::make_shared<const std::regex>(expression, std::regex::ECMAScript | std::regex::optimize);
}

bool path_matches(const Route& route, const std::string& path, Request* request) {
    if (route.literal) return route.path == path;
    std::smatch match;
    if (!std::regex_match(path, match, *route.pattern)) return false;
    if (request != nullptr) {
        for (std::size_t i = 0; i < route.param_names.size(); ++i) {
            request->path_params[route.param_names[i]] = match[i + 1].str();
        }
    }
    return true;
}

}  // namespace

Handler sync_handler(SyncHandler handler) {
    return [handler = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
        co_return handler(request);
    };
}

Handler blocking_handler(boost::asio::thread_pool& pool, SyncHandler handler) {
    return [&pool, handler = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
        co_return co_await run_blocking(pool, [&handler, &request] { return handler(request); });
    };
}

Route& RouteGroup::add(std::string method, std::string path, Handler handler) {
    Route route;
    route.method = std::move(method);
    route.path = std::move(path);
    route.tag = tag_;
    route.handler = std::move(handler);
    compile(route);
    routes_.push_back(std::move(route));
    return routes_.back();
}

void Router::mount(RouteGroup group) {
    for (auto& route : group.routes()) routes_.push_back(std::move(route));
    for (auto& websocket : group.websockets()) websockets_.push_back(std::move(websocket));
}

const WebSocketHandler* Router::find_websocket(std::string_view path) const {
    for (const auto& [websocket_path, handler] : websockets_) {
        if (websocket_path == path) return &handler;
    }
    return nullptr;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
    const Route* found = nullptr;
    std::string allowed;
    for (const auto& route : routes_) {
        if (route.method == request.method) {
            if (path_matches(route, request.path, &request)) {
                found = &route;
                break;
            }
        } else if (path_matches(route, request.path, nullptr)) {
            if (allowed.find(route.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + route.method;
        }
    }
    if (found == nullptr) {
        if (!allowed.empty()) {
            Response response = Response::detail(405, "Method Not Allowed");
            response.set_header("allow", allowed);
            co_return response;
        }
        co_return Response::detail(404, "Not Found");
    }

    FieldErrors errors;
    if (found->read_query) found->read_query(request, errors);
    if (found->read_body) found->read_body(request, errors);
    if (!errors.empty()) co_return Response::detail(422, validation_detail(errors));

    std::optional<Response> failure;
    try {
        co_return co_await found->handler(request);
    } catch (const HttpError& error) {
        Response response = Response::detail(error.status, error.detail);
        for (const auto& [name, value] : error.headers) response.set_header(name, value);
        failure = std::move(response);
    } catch (const std::exception& error) {
        diag::error("Unhandled error in " + request.method + " " + request.path + ": " + error.what());
        failure = Response::text("Internal Server Error", 500);
    }
    co_return std::move(*failure);
}

}  // namespace rigd::http
