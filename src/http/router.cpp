/*
 * Compiles route patterns into pieces, matches request paths against them and dispatches each
 * request to the first route that matches. RouteGroup::add compiles each pattern as it is added.
 * Router::mount appends a group's routes and WebSocket paths in order, so routes mounted earlier
 * win. dispatch scans the routes once: a matching route of the request's method takes the request
 * and fills its path parameters, while matching routes of other methods only gather the Allow list
 * for a 405. Query and body records are then read, and handler exceptions become answers.
 */
#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/worker_pool.hpp"
#include "http/http_error.hpp"

namespace rigd::http {
namespace {

// "{name}" matches within one segment, "{name:path}" across segments, as the web frameworks users know.
void compile(Route& route) {
    // "/file/{folder:path}/{name}.{ext}" becomes text "/file/", path folder, text "/", segment
    // name, text ".", segment ext. A path without braces stays literal.
    if (route.path.find('{') == std::string::npos) return;
    route.literal = false;
    std::size_t pos = 0;
    while (pos < route.path.size()) {
        const std::size_t open = route.path.find('{', pos);
        // open equals pos when the pattern starts with a parameter or two parameters touch, and
        // then no text piece is added. open is npos after the last parameter, so the rest of the
        // pattern becomes one text piece.
        if (open != pos) {
            route.pieces.push_back({Route::Piece::text, route.path.substr(pos, open - pos)});
            if (open == std::string::npos) break;
        }
        const std::size_t close = route.path.find('}', open);
        // Patterns come from the code; a broken one is a programming error, found at start-up.
        if (close == std::string::npos) throw std::invalid_argument("route pattern without '}': " + route.path);
        std::string name = route.path.substr(open + 1, close - open - 1);
        Route::Piece::Kind kind = Route::Piece::segment;
        if (name.ends_with(":path")) {
            name.resize(name.size() - 5);
            kind = Route::Piece::path;
        }
        route.param_names.push_back(name);
        route.pieces.push_back({kind, std::move(name)});
        pos = close + 1;
    }
}

// Parameters take the longest text that lets the rest match (so "{name}.{ext}" splits at the last dot). Only
// the places where the following text occurs are tried, which keeps long paths linear in practice, and the
// depth of the search is the number of pieces, never the length of the path.
bool match_pieces(const std::vector<Route::Piece>& pieces, std::size_t index, std::string_view path,
                  std::vector<std::string_view>& captured) {
    if (index == pieces.size()) return path.empty();
    const Route::Piece& piece = pieces[index];
    if (piece.kind == Route::Piece::text) {
        return path.starts_with(piece.value) &&
               match_pieces(pieces, index + 1, path.substr(piece.value.size()), captured);
    }
    std::size_t limit = path.size();
    if (piece.kind == Route::Piece::segment) limit = std::min(path.find('/'), path.size());
    const bool last = index + 1 == pieces.size();
    const std::string_view next = last ? std::string_view() : std::string_view(pieces[index + 1].value);
    const bool next_is_text = !last && pieces[index + 1].kind == Route::Piece::text;
    const std::size_t shortest = piece.kind == Route::Piece::segment ? 1 : 0;
    // Tries ends from the longest allowed down. For "{name}.{ext}" on "a.b.c": end starts at 5,
    // and the rfind of "." gives 3. name takes "a.b", the text "." matches, and ext, the last
    // piece, takes "c" because that reaches the path's end.
    for (std::size_t end = limit + 1; end-- > shortest;) {
        // A last parameter must take everything left. If the longest try falls short, as with a
        // segment stopped by '/', shorter ends cannot help.
        if (last && end != path.size()) return false;
        if (next_is_text) {
            // Jumps end to the last place at or before end where the following text starts,
            // skipping every end where that text could not match.
            end = path.substr(0, end + next.size()).rfind(next);
            if (end == std::string_view::npos || end < shortest) return false;
        }
        captured.push_back(path.substr(0, end));
        if (match_pieces(pieces, index + 1, path.substr(end), captured)) return true;
        captured.pop_back();
        if (end == 0) break;
    }
    return false;
}

bool path_matches(const Route& route, const std::string& path, Request* request) {
    // Literal routes compare the whole path, so a trailing slash makes a different path.
    if (route.literal) return route.path == path;
    // A decoded %00 would cut a path short in every system call that takes it, so no parameter may hold one.
    if (path.find('\0') != std::string::npos) return false;
    std::vector<std::string_view> captured;
    if (!match_pieces(route.pieces, 0, path, captured)) return false;
    if (request != nullptr) {
        for (std::size_t i = 0; i < route.param_names.size(); ++i) {
            request->path_params[route.param_names[i]] = std::string(captured[i]);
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
        // The request is captured by reference and stays alive because this coroutine waits for
        // run_blocking's result. The pool is also held by reference and must outlive the handler.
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
    // The returned reference is for chaining body(), answers() and the like. A later add may
    // reallocate routes_ and invalidate it.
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
    // A HEAD request is answered as its GET; the server leaves the body out.
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
    for (const auto& route : routes_) {
        if (route.method == method) {
            if (path_matches(route, request.path, &request)) {
                found = &route;
                break;
            }
        } else if (path_matches(route, request.path, nullptr)) {
            // Each other method whose route matches the path is added once. With GET and DELETE on
            // "/a", a POST to "/a" gets a 405 with allow "GET, DELETE".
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

    request.route = found->path;
    FieldErrors errors;
    // The query is read before the body, and both add to one error list, so a single 422 reports
    // the faults of both.
    if (found->read_query) found->read_query(request, errors);
    if (found->read_body) found->read_body(request, errors);
    if (!errors.empty()) co_return Response::detail(422, validation_detail(errors));

    std::optional<Response> failure;
    try {
        // An HttpError keeps its status, detail and extra headers. Any other exception is logged
        // with the method and path and becomes a plain-text 500.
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
