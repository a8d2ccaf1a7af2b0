/*
 * Tests the HTTP router by building requests directly and driving its dispatch coroutine to a
 * response, without a server or socket. Routes come from route groups mounted in order; the tests
 * cover literal and pattern paths, 404 and 405 answers with their Allow header, which group wins a
 * clash, and patterns rejected when added. They also cover how exceptions become error responses,
 * body and query validation that answers 422 before a handler runs, and WebSocket lookup. Most
 * handlers come from label, which echoes the route's name and path parameters, so a response body
 * shows which route matched and what it captured.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_error.hpp"
#include "test_support.hpp"

namespace rigd::http {
namespace {

using test_support::parse_json;

// Answers with the route's label and its path parameters, so a test sees which route ran with what.
Handler label(std::string name) {
    // The expected bodies list parameters in key order, ext before folder before name, whatever
    // their order in the pattern.
    return sync_handler([name](Request& request) {
        std::string text = name;
        for (const auto& [key, value] : request.path_params) text += " " + key + "=" + value;
        return Response::text(text);
    });
}

// The target is just the path because the query is passed already split into pairs;
// run_to_completion drives the awaitable returned by router.dispatch until it yields a Response.
Response dispatch(const Router& router, std::string method, std::string path, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> query = {}) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.body = std::move(body);
    request.query = std::move(query);
    return test_support::run_to_completion(router.dispatch(request));
}

// /models has both GET and POST so the 405 test can look for two allowed methods; the other routes
// cover a name and extension inside one segment, a path-typed parameter, and literal dots.
Router file_routes() {
    RouteGroup group("files", "Files");
    group.get("/models", label("list"));
    group.post("/models", label("create"));
    group.get("/models/{name}", label("model"));
    group.get("/file/{name}.{ext}", label("file"));
    group.get("/tree/{folder:path}/{name}.{ext}", label("tree"));
    group.get("/api/v1.0/{id}", label("versioned"));
    Router router;
    router.mount(std::move(group));
    return router;
}

struct MatchCase {
    std::string method;
    std::string path;
    int status;
    std::string body;
};

TEST(RouterMatching, LiteralAndPatternRoutes) {
    // Besides the commented groups, the cases show that a plain parameter matches neither an empty
    // segment ("/models/") nor one with a slash ("/models/a/b").
    const Router router = file_routes();
    const std::vector<MatchCase> cases = {
        {"GET", "/models", 200, "list"},
        {"POST", "/models", 200, "create"},
        {"GET", "/models/llama-3", 200, "model name=llama-3"},
        {"GET", "/models/a/b", 404, R"({"detail":"Not Found"})"},
        {"GET", "/models/", 404, R"({"detail":"Not Found"})"},
        // The name/extension split happens at the last dot; a segment without a dot is not a file.
        {"GET", "/file/report.tar.gz", 200, "file ext=gz name=report.tar"},
        {"GET", "/file/README", 404, R"({"detail":"Not Found"})"},
        {"GET", "/file/a/b.txt", 404, R"({"detail":"Not Found"})"},
        // A path parameter spans segments.
        {"GET", "/tree/a/b/c/x.txt", 200, "tree ext=txt folder=a/b/c name=x"},
        {"GET", "/tree/a/x.txt", 200, "tree ext=txt folder=a name=x"},
        // Dots in the literal part are literal.
        {"GET", "/api/v1.0/7", 200, "versioned id=7"},
        {"GET", "/api/v1x0/7", 404, R"({"detail":"Not Found"})"},
        {"GET", "/nothing", 404, R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Response response = dispatch(router, c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST(RouterMatching, MethodNotAllowedNamesTheAllowedMethods) {
    const Router router = file_routes();
    // DELETE hits a path that exists for other methods, so the answer is 405 rather than 404; GET
    // and POST are searched for separately because the test does not fix their order in the
    // header.
    const Response response = dispatch(router, "DELETE", "/models");
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.body, R"({"detail":"Method Not Allowed"})");
    ASSERT_TRUE(response.header("allow"));
    const std::string allow(*response.header("allow"));
    EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
    EXPECT_NE(allow.find("POST"), std::string::npos) << allow;

    // The same applies to a pattern route; it has only GET, so the header must be exactly that.
    const Response on_pattern = dispatch(router, "PUT", "/file/a.txt");
    EXPECT_EQ(on_pattern.status, 405);
    EXPECT_EQ(on_pattern.header("allow"), "GET");
}

TEST(RouterMatching, FirstMountedGroupWins) {
    RouteGroup first("first", "First");
    first.get("/dup", label("first"));
    first.get("/items/{id}", label("first-item"));
    RouteGroup second("second", "Second");
    second.get("/dup", label("second"));
    second.post("/dup", label("second-post"));
    second.get("/items/special", label("second-special"));
    Router router;
    router.mount(std::move(first));
    router.mount(std::move(second));

    // Both groups have GET /dup and the first mounted answers, but POST /dup reaches the second
    // group because the first has no POST for that path.
    EXPECT_EQ(dispatch(router, "GET", "/dup").body, "first");
    EXPECT_EQ(dispatch(router, "POST", "/dup").body, "second-post");
    // Mounting order, not the more literal path, decides.
    EXPECT_EQ(dispatch(router, "GET", "/items/special").body, "first-item id=special");
}

TEST(RouterMatching, BrokenPatternIsRefusedWhenAdded) {
    RouteGroup group("g", "G");
    // An unclosed brace is rejected as the route is added, so a malformed pattern never reaches
    // dispatch.
    EXPECT_THROW(group.get("/a{b", label("never")), std::invalid_argument);
}

// A 30 000-character path fits well within the server's 64 KiB header limit.
TEST(RouterMatchingDeathTest, LongPathAgainstPatternRoutesIsAnswered) {
    // Each dispatch runs in a child process, so a crash on a long path fails only its own
    // expectation; the threadsafe style starts the child by re-running the test binary instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Router router = file_routes();
    const std::vector<std::string> paths = {
        "/models/" + std::string(30000, 'a'),
        "/file/" + std::string(30000, 'a') + ".txt",
        "/tree/" + std::string(30000, 'a') + "/x.txt",
    };
    for (const auto& path : paths) {
        // Only the path's first eight characters go into the trace so the message stays short.
        SCOPED_TRACE(path.substr(0, 8));
        EXPECT_EXIT(
            {
                const Response response = dispatch(router, "GET", path);
                std::_Exit(response.status == 200 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(RouterErrors, HttpErrorBecomesDetail) {
    RouteGroup group("errors", "Errors");
    group.get("/conflict", sync_handler([](Request&) -> Response {
                  // The message becomes the detail string, and the extra header travels into the
                  // response next to the JSON content type.
                  throw HttpError(409, "Training already running", {{"retry-after", "5"}});
              }));
    group.get("/structured", sync_handler([](Request&) -> Response {
                  // A JSON value given as the detail is nested under "detail" unchanged.
                  throw HttpError(400, parse_json(R"({"code":"bad_model","fields":["model_name"]})"));
              }));
    group.get("/broken", sync_handler([](Request&) -> Response { throw std::runtime_error("disk on fire"); }));
    // Fails after suspending, as handlers that wait on I/O do.
    group.get("/broken-later", [](Request&) -> boost::asio::awaitable<Response> {
        // The timer makes the coroutine suspend, so the exception leaves on resumption instead of
        // during the first call into the handler.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        throw std::out_of_range("late failure");
    });
    Router router;
    router.mount(std::move(group));

    const Response conflict = dispatch(router, "GET", "/conflict");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"detail":"Training already running"})");
    EXPECT_EQ(conflict.header("retry-after"), "5");
    EXPECT_EQ(conflict.header("content-type"), "application/json");

    const Response structured = dispatch(router, "GET", "/structured");
    EXPECT_EQ(structured.status, 400);
    EXPECT_EQ(parse_json(structured.body), parse_json(R"({"detail":{"code":"bad_model","fields":["model_name"]}})"));

    // Any other exception becomes a plain-text 500 whether it leaves before or after a suspension.
    for (const std::string path : {"/broken", "/broken-later"}) {
        SCOPED_TRACE(path);
        const Response broken = dispatch(router, "GET", path);
        EXPECT_EQ(broken.status, 500);
        EXPECT_EQ(broken.body, "Internal Server Error");
    }
}

struct Launch {
    std::string model_name;
    int epochs = 0;
};
// BOOST_DESCRIBE_STRUCT lists the members by name, which lets the route check and fill them from
// the body, and lets errors name a field such as model_name.
BOOST_DESCRIBE_STRUCT(Launch, (), (model_name, epochs))

struct LaunchQuery {
    bool dry_run = false;
};
// The query parameters get the same treatment, described separately because they are reported
// under "query" rather than "body".
BOOST_DESCRIBE_STRUCT(LaunchQuery, (), (dry_run))

class ValidatedRouteTest : public ::testing::Test {
protected:
    // The route declares its body and query types after the handler; handler_runs_ counts calls so
    // the tests can show the handler is skipped when validation fails.
    ValidatedRouteTest() {
        RouteGroup group("train", "Train");
        group
            .post("/train",
                  sync_handler([this](Request& request) {
                      ++handler_runs_;
                      const auto& launch = request.body_as<Launch>();
                      const auto& query = request.query_as<LaunchQuery>();
                      return Response::json(boost::json::object{
                          {"model", launch.model_name}, {"epochs", launch.epochs}, {"dry_run", query.dry_run}});
                  }))
            .body<Launch>()
            .query<LaunchQuery>();
        router_.mount(std::move(group));
    }

    Router router_;
    int handler_runs_ = 0;
};

TEST_F(ValidatedRouteTest, ValidRequestReachesTheHandlerWithItsRecords) {
    const Response response =
        dispatch(router_, "POST", "/train", R"({"model_name":"llama","epochs":"2"})", {{"dry_run", "yes"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"model":"llama","epochs":2,"dry_run":true})");
    EXPECT_EQ(handler_runs_, 1);
}

TEST_F(ValidatedRouteTest, InvalidRequestIs422ListingQueryAndBodyErrors) {
    // Every error is listed at once: the query's first, then the body's in declaration order; the
    // missing model_name reports the whole body as its input, while 1.5 fails as a float with a
    // fraction.
    const Response response = dispatch(router_, "POST", "/train", R"({"epochs":1.5})", {{"dry_run", "maybe"}});
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(parse_json(response.body), parse_json(R"({"detail":[
        {"type":"bool_parsing","loc":["query","dry_run"],
         "msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"},
        {"type":"missing","loc":["body","model_name"],"msg":"Field required","input":{"epochs":1.5}},
        {"type":"int_from_float","loc":["body","epochs"],
         "msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}]})"));
    EXPECT_EQ(handler_runs_, 0);

    // With no body at all, one "missing" error is raised for the body as a whole with input null;
    // "0" is a valid boolean, so the query adds nothing.
    const Response empty = dispatch(router_, "POST", "/train", "", {{"dry_run", "0"}});
    EXPECT_EQ(empty.status, 422);
    EXPECT_EQ(parse_json(empty.body),
              parse_json(R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"));
    EXPECT_EQ(handler_runs_, 0);
}

TEST(RouterWebSockets, FindsHandlersByExactPath) {
    RouteGroup group("ws", "WebSocket");
    group.websocket("/ws", [](std::shared_ptr<WebSocketConnection>, Request&) -> boost::asio::awaitable<void> {
        co_return;
    });
    Router router;
    router.mount(std::move(group));
    // The lookup is by exact path, so a trailing slash finds nothing.
    EXPECT_NE(router.find_websocket("/ws"), nullptr);
    EXPECT_EQ(router.find_websocket("/ws/"), nullptr);
    EXPECT_EQ(router.find_websocket("/other"), nullptr);
    // A WebSocket path is not an HTTP route.
    EXPECT_EQ(dispatch(router, "GET", "/ws").status, 404);
}

}  // namespace
}  // namespace rigd::http
