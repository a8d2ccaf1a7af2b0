/*
 * Builds an OpenAPI 3.1 document from the router's routes, plus a Swagger UI page that loads it.
 * build_openapi walks the routes in order, skipping those kept out of the schema, and builds each
 * operation's tags, summary, id, parameters, body and answers. Every schema callback receives the
 * one shared components object, so it can add named schemas there; it starts with the two
 * validation-error schemas that the 422 answers point to. Paths are published without their router
 * matching rules.
 */
#include "http/openapi.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <map>

namespace rigd::http {
namespace json = boost::json;

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "{folder:path}" is how the router is told to match across segments; clients fill a plain "{folder}".
std::string published_path(std::string_view path) {
    std::string out;
    bool in_name = false;
    bool in_rule = false;
    // The closing brace is kept because it clears in_rule before the check:
    // "/files/{folder:path}/x" becomes "/files/{folder}/x".
    for (char c : path) {
        if (c == '{') in_name = true;
        if (c == '}') in_name = in_rule = false;
        if (in_name && c == ':') in_rule = true;
        if (!in_rule) out += c;
    }
    return out;
}

// Each character that is not a letter or digit becomes "_": GET "/runs/{id}" gives "_runs__id_"
// plus "_get", so "_runs__id__get".
std::string operation_id(const Route& route) {
    std::string id;
    for (char c : published_path(route.path)) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return id + "_" + lower(route.method);
}

std::string status_description(int status) {
    // FastAPI's words for the two answers every client of it knows; the standard reason phrase otherwise.
    if (status == 200) return "Successful Response";
    if (status == 422) return "Validation Error";
    return std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status)));
}

// Groups the documented answers in a std::map, so status keys come out in ascending order, and the
// first answer for a status sets its description.
json::object responses(const Route& route, json::object& components) {
    std::map<int, json::object> by_status;
    for (const auto& answer : route.documented_answers) {
        json::object& entry = by_status[answer.status];
        if (entry.empty()) entry["description"] = status_description(answer.status);
        // An answer without a media type adds only its description.
        if (answer.media_type.empty()) continue;
        json::value& content = entry["content"];
        if (!content.is_object()) content.emplace_object();
        // A later answer with the same status and media type replaces the earlier schema.
        content.as_object()[answer.media_type] = json::object{{"schema", answer.schema(components)}};
    }
    // A route that declared nothing yet still has to name one answer.
    if (by_status.empty()) {
        by_status[200] =
            json::object{{"description", status_description(200)},
                         {"content", json::object{{"application/json", json::object{{"schema", json::object{}}}}}}};
    }
    // Records are validated by the router, not the handler: any route with one may answer 422.
    if ((route.body_schema || route.query_schema) && !by_status.contains(422)) {
        // The reference resolves because validation_schemas seeded components with
        // HTTPValidationError; a 422 the route declared itself is left as declared.
        by_status[422] = json::object{
            {"description", status_description(422)},
            {"content",
             json::object{
                 {"application/json",
                  json::object{{"schema", json::object{{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    json::object out;
    for (auto& [status, entry] : by_status) out[std::to_string(status)] = std::move(entry);
    return out;
}

// ValidationError describes one item and HTTPValidationError is the {"detail": [...]} list of
// them.
json::object validation_schemas() {
    json::object validation_error{
        {"title", "ValidationError"},
        {"type", "object"},
        {"properties",
         json::object{
             {"loc", json::object{{"title", "Location"},
                                  {"type", "array"},
                                  {"items", json::object{{"anyOf", json::array{json::object{{"type", "string"}},
                                                                               json::object{{"type", "integer"}}}}}}}},
             {"msg", json::object{{"title", "Message"}, {"type", "string"}}},
             {"type", json::object{{"title", "Error Type"}, {"type", "string"}}},
             // Any JSON: the offending value, possibly cut to a text, or null for "too_many_errors".
             {"input", json::object{{"title", "Input"}}},
             {"ctx", json::object{{"title", "Context"}, {"type", "object"}}}}},
        {"required", json::array{"loc", "msg", "type"}}};
    json::object http_validation_error{
        {"title", "HTTPValidationError"},
        {"type", "object"},
        {"properties",
         json::object{
             {"detail", json::object{{"title", "Detail"},
                                     {"type", "array"},
                                     {"items", json::object{{"$ref", "#/components/schemas/ValidationError"}}}}}}}};
    return json::object{{"ValidationError", std::move(validation_error)},
                        {"HTTPValidationError", std::move(http_validation_error)}};
}

}  // namespace

json::value build_openapi(const Router& router, const ApiInfo& info) {
    json::object components = validation_schemas();
    json::object paths;
    for (const auto& route : router.routes()) {
        if (!route.in_schema) continue;
        json::object operation;
        if (!route.tag.empty()) operation["tags"] = json::array{json::string(route.tag)};
        operation["summary"] = route.summary;
        operation["operationId"] = operation_id(route);
        json::array parameters;
        // Every path parameter is published as a required string, whatever rule the router uses to
        // match it.
        for (const auto& name : route.param_names) {
            parameters.push_back(json::object{
                {"name", name}, {"in", "path"}, {"required", true}, {"schema", json::object{{"type", "string"}}}});
        }
        // The query callback returns one parameter object per query field, after any path
        // parameters.
        if (route.query_schema) {
            for (auto& parameter : route.query_schema(components)) parameters.push_back(std::move(parameter));
        }
        if (!parameters.empty()) operation["parameters"] = std::move(parameters);
        if (route.body_schema) {
            operation["requestBody"] = json::object{
                {"required", true},
                {"content",
                 json::object{{"application/json", json::object{{"schema", route.body_schema(components)}}}}}};
        }
        operation["responses"] = responses(route, components);
        // Routes whose paths differ only in a rule share one entry once the rule is stripped.
        json::value& entry = paths[published_path(route.path)];
        if (!entry.is_object()) entry.emplace_object();
        // When two groups declare the same route the earlier one answers, so it is the one described.
        json::object& methods = entry.as_object();
        // An operation that loses here is dropped, but its schema callbacks have already run, so
        // any components they added stay.
        if (!methods.contains(lower(route.method))) methods[lower(route.method)] = std::move(operation);
    }
    return json::object{
        {"openapi", "3.1.0"},
        {"info", json::object{{"title", info.title}, {"description", info.description}, {"version", info.version}}},
        {"paths", std::move(paths)},
        {"components", json::object{{"schemas", std::move(components)}}}};
}

// assets_path must name the folder holding swagger-ui.css and swagger-ui-bundle.js, without a
// trailing slash, because "/" is added before each file name.
std::string docs_page(const std::string& title, const std::string& openapi_url, const std::string& assets_path) {
    std::string escaped;
    // Only the title is escaped, so "A & B" becomes "A &amp; B" in the page title.
    for (char c : title) {
        switch (c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + escaped +
           " - Swagger UI</title>\n<link type=\"text/css\" rel=\"stylesheet\" href=\"" + assets_path +
           "/swagger-ui.css\">\n</head>\n<body>\n<div id=\"swagger-ui\"></div>\n<script src=\"" + assets_path +
           "/swagger-ui-bundle.js\"></script>\n<script>\nconst ui = SwaggerUIBundle({url: '" + openapi_url +
           "', dom_id: '#swagger-ui', layout: 'BaseLayout', deepLinking: true, showExtensions: true, "
           "showCommonExtensions: true, presets: [SwaggerUIBundle.presets.apis, "
           "SwaggerUIBundle.SwaggerUIStandalonePreset]})\n</script>\n</body>\n</html>\n";
}

}  // namespace rigd::http
