#pragma once
// Routes grouped by subsystem and matched in mounting order (the first group that declares a method and
// path answers). A route may declare a body record and a query record; they are validated before the
// handler runs and a mismatch answers 422 listing every offending field. It also declares the answers its
// handler gives, for the API description only. The router is built at start-up and only read afterwards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/records.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"

namespace rigd::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using SyncHandler = std::function<Response(Request&)>;
// Serves one accepted WebSocket connection for its whole life.
using WebSocketHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConnection>, Request&)>;

// Wraps a handler that answers at once (it must not block: blocking work goes to the worker pool).
Handler sync_handler(SyncHandler handler);
// Wraps a handler that blocks (disk walks, tool runs): it runs on the worker pool, the loop stays free.
Handler blocking_handler(boost::asio::thread_pool& pool, SyncHandler handler);

// {"detail": text}: an HttpError with a text, and the router's own 404 and 405.
struct ErrorDetail {
    std::string detail;
};
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (detail))

struct Route {
    std::string method;
    std::string path;  // "/x", "/file/{name}.{ext}", "/file/{folder:path}/{name}.{ext}"
    std::string tag;
    std::string summary;
    bool in_schema = true;
    Handler handler;

    std::function<void(Request&, FieldErrors&)> read_query;
    std::function<void(Request&, FieldErrors&)> read_body;
    std::function<boost::json::array(boost::json::object& components)> query_schema;
    std::function<boost::json::value(boost::json::object& components)> body_schema;

    // One documented answer: a status with a body of one media type (none when the media type is empty).
    struct Answer {
        int status;
        std::string media_type;
        std::function<boost::json::value(boost::json::object& components)> schema;
    };
    std::vector<Answer> documented_answers;

    template <class T>
    Route& body() {
        read_body = [](Request& request, FieldErrors& errors) {
            request.body_record = parse_body_record<T>(request.body, errors);
        };
        body_schema = [](boost::json::object& components) { return json_schema<T>(components); };
        return *this;
    }
    template <class T>
    Route& query() {
        read_query = [](Request& request, FieldErrors& errors) {
            request.query_record = parse_query_record<T>(request.query, errors);
        };
        query_schema = [](boost::json::object& components) { return query_parameters<T>(components); };
        return *this;
    }
    // A JSON answer shaped as T (a described record, or any type a record member may have).
    template <class T>
    Route& answers(int status) {
        documented_answers.push_back(
            {status, "application/json", [](boost::json::object& components) { return json_schema<T>(components); }});
        return *this;
    }
    // A JSON answer shaped as any one of the records Ts.
    template <class... Ts>
    Route& answers_any_of(int status) {
        documented_answers.push_back({status, "application/json", [](boost::json::object& components) {
                                          return boost::json::value(boost::json::object{
                                              {"anyOf", boost::json::array{json_schema<Ts>(components)...}}});
                                      }});
        return *this;
    }
    // An answer that no record describes (a file, a stream, plain text), with its media type and a hand-written
    // schema; an empty media type declares an answer without body.
    Route& answers(int status, std::string media_type, boost::json::value schema = boost::json::object{}) {
        documented_answers.push_back(
            {status, std::move(media_type), [schema = std::move(schema)](boost::json::object&) { return schema; }});
        return *this;
    }
    Route& describe(std::string text) {
        summary = std::move(text);
        return *this;
    }
    Route& hidden() {
        in_schema = false;
        return *this;
    }

    // Compiled when the route is added: literal paths compare as text, patterns piece by piece.
    struct Piece {
        enum Kind { text, segment, path } kind;
        std::string value;  // the text, or the parameter's name
    };
    bool literal = true;
    std::vector<Piece> pieces;
    std::vector<std::string> param_names;
};

// One subsystem's routes under one tag of the API description.
class RouteGroup {
public:
    RouteGroup(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}

    Route& add(std::string method, std::string path, Handler handler);
    Route& get(std::string path, Handler handler) { return add("GET", std::move(path), std::move(handler)); }
    Route& post(std::string path, Handler handler) { return add("POST", std::move(path), std::move(handler)); }
    Route& put(std::string path, Handler handler) { return add("PUT", std::move(path), std::move(handler)); }
    Route& del(std::string path, Handler handler) { return add("DELETE", std::move(path), std::move(handler)); }

    void websocket(std::string path, WebSocketHandler handler) {
        websockets_.emplace_back(std::move(path), std::move(handler));
    }

    const std::string& name() const { return name_; }
    const std::string& tag() const { return tag_; }
    std::vector<Route>& routes() { return routes_; }
    std::vector<std::pair<std::string, WebSocketHandler>>& websockets() { return websockets_; }

private:
    std::string name_;
    std::string tag_;
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, WebSocketHandler>> websockets_;
};

class Router {
public:
    void mount(RouteGroup group);

    // Match, validate, run the handler and turn its failures into answers: 404 and 405 as FastAPI answers
    // them, HttpError as {"detail": ...}, anything else as a logged 500.
    boost::asio::awaitable<Response> dispatch(Request& request) const;

    const std::vector<Route>& routes() const { return routes_; }
    // The handler of a WebSocket path, or null.
    const WebSocketHandler* find_websocket(std::string_view path) const;

private:
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, WebSocketHandler>> websockets_;
};

}  // namespace rigd::http
