// The router's matching of request paths against route patterns, through Router::dispatch.
//
// Input: "<METHOD> <path>" on the first line; an optional second line is one more route pattern (GET, mounted
// first), made well-formed: braces pair up, parameters are renamed p0, p1, ..., at most three of them, one of
// them at most of the ":path" kind, and never two without text between them (patterns are written by us, so
// only shapes like ours are worth the time). The service's own patterns are always mounted.
//
// Property: whenever a route answers, its pattern with the captured parameters put back is the request path,
// and a one-segment parameter is not empty and holds no "/".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "http/router.hpp"

namespace {

using rigd::fuzz::check;
using rigd::http::Request;
using rigd::http::Response;
using rigd::http::Route;

constexpr int kMaxParams = 3;

std::string well_formed_pattern(std::string_view text) {
    std::string pattern;
    int params = 0;
    bool path_param = false;
    bool after_param = false;
    while (!text.empty()) {
        const char c = text.front();
        if (c == '}') {  // a stray closing brace is dropped
            text.remove_prefix(1);
            continue;
        }
        if (c != '{') {
            pattern += c;
            after_param = false;
            text.remove_prefix(1);
            continue;
        }
        const std::size_t close = text.find('}');
        if (close == std::string_view::npos) break;
        const bool path_kind = text.substr(0, close).ends_with(":path") && !path_param;
        text.remove_prefix(close + 1);
        if (params == kMaxParams || after_param) continue;
        pattern += "{p" + std::to_string(params++) + (path_kind ? ":path}" : "}");
        path_param = path_param || path_kind;
        after_param = true;
    }
    return pattern;
}

struct Answer {
    std::size_t route;
    std::map<std::string, std::string, std::less<>> params;
};

rigd::http::Router make_router(const std::string& extra_pattern, std::optional<Answer>& answer) {
    // The patterns the service mounts, and literal routes beside them as the subsystems have them.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/logs"},
        {"POST", "/finetune/start"},
        {"GET", "/docs/assets/{file}"},
        {"GET", "/file/{name}.{ext}"},
        {"GET", "/file/{folder:path}/{name}.{ext}"},
        {"PUT", "/file/{name}.{ext}"},
        {"GET", "/web/{path:path}"},
    };
    rigd::http::RouteGroup group("fuzz", "Fuzz");
    const auto handler = [&answer](std::size_t index) {
        return rigd::http::sync_handler([&answer, index](Request& request) {
            answer = Answer{index, request.path_params};
            return Response::text("ok");
        });
    };
    std::size_t index = 0;
    if (!extra_pattern.empty()) group.add("GET", extra_pattern, handler(index++));
    for (const auto& [method, path] : routes) group.add(method, path, handler(index++));
    rigd::http::Router router;
    router.mount(std::move(group));
    return router;
}

void check_answer(const Route& route, const Answer& answer, const std::string& path) {
    if (route.literal) {
        check(route.path == path, "a literal route answers only its own path");
        return;
    }
    std::string rebuilt;
    for (const auto& piece : route.pieces) {
        if (piece.kind == Route::Piece::text) {
            rebuilt += piece.value;
            continue;
        }
        const auto found = answer.params.find(piece.value);
        check(found != answer.params.end(), "every parameter of the pattern is captured");
        if (piece.kind == Route::Piece::segment) {
            check(!found->second.empty(), "a one-segment parameter is not empty");
            check(found->second.find('/') == std::string::npos, "a one-segment parameter holds no '/'");
        }
        rebuilt += found->second;
    }
    check(rebuilt == path, "the pattern with its captured parameters is the request path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = rigd::fuzz::as_text(data, size);
    std::string_view request_line = rigd::fuzz::take_until(rest, '\n');
    const std::string_view method = rigd::fuzz::take_until(request_line, ' ');

    std::optional<Answer> answer;
    const rigd::http::Router router = make_router(well_formed_pattern(rigd::fuzz::take_until(rest, '\n')), answer);

    Request request;
    request.method = std::string(method);
    request.path = std::string(request_line);
    request.target = request.path;

    boost::asio::io_context io;
    std::optional<int> status;
    boost::asio::co_spawn(io, router.dispatch(request), [&status](std::exception_ptr error, Response response) {
        check(error == nullptr, "dispatch answers without throwing");
        status = response.status;
    });
    io.run();
    check(status.has_value(), "dispatch completes");

    if (answer) {
        check(*status == 200, "the answering route's answer is passed on");
        check(answer->route < router.routes().size(), "the answer comes from a mounted route");
        check_answer(router.routes()[answer->route], *answer, request.path);
    } else {
        check(*status == 404 || *status == 405, "a request no route takes is answered 404 or 405");
    }
    return 0;
}
