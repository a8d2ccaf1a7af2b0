#include "http/openapi.hpp"

#include <boost/json.hpp>

namespace rigd::http {
namespace json = boost::json;

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string operation_id(const Route& route) {
    std::string id;
    for (char c : route.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return id + "_" + lower(route.method);
}

json::object validation_schemas() {
    json::object validation_error{
        {"title", "ValidationError"},
        {"type", "object"},
        {"properties",
         json::object{{"loc", json::object{{"title", "Location"},
                                           {"type", "array"},
                                           {"items", json::object{{"anyOf", json::array{json::object{{"type", "string"}},
                                                                                       json::object{{"type", "integer"}}}}}}}},
                      {"msg", json::object{{"title", "Message"}, {"type", "string"}}},
                      {"type", json::object{{"title", "Error Type"}, {"type", "string"}}}}},
        {"required", json::array{"loc", "msg", "type"}}};
    json::object http_validation_error{
        {"title", "HTTPValidationError"},
        {"type", "object"},
        {"properties", json::object{{"detail", json::object{{"title", "Detail"},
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
        for (const auto& name : route.param_names) {
            parameters.push_back(json::object{
                {"name", name}, {"in", "path"}, {"required", true}, {"schema", json::object{{"type", "string"}}}});
        }
        if (route.query_schema) {
            for (auto& parameter : route.query_schema(components)) parameters.push_back(std::move(parameter));
        }
        if (!parameters.empty()) operation["parameters"] = std::move(parameters);
        if (route.body_schema) {
            operation["requestBody"] = json::object{
                {"required", true},
                {"content", json::object{{"application/json", json::object{{"schema", route.body_schema(components)}}}}}};
        }
        json::object responses{{"200", json::object{{"description", "Successful Response"},
                                                    {"content", json::object{{"application/json",
                                                                              json::object{{"schema", json::object{}}}}}}}}};
        if (route.body_schema || route.query_schema || !route.param_names.empty()) {
            responses["422"] = json::object{
                {"description", "Validation Error"},
                {"content", json::object{{"application/json",
                                          json::object{{"schema", json::object{{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
        }
        operation["responses"] = std::move(responses);
        json::value& entry = paths[route.path];
        if (!entry.is_object()) entry.emplace_object();
        // When two groups declare the same route the earlier one answers, so it is the one described.
        if (!entry.as_object().contains(lower(route.method))) entry.as_object()[lower(route.method)] = std::move(operation);
    }
    return json::object{
        {"openapi", "3.1.0"},
        {"info", json::object{{"title", info.title}, {"description", info.description}, {"version", info.version}}},
        {"paths", std::move(paths)},
        {"components", json::object{{"schemas", std::move(components)}}}};
}

std::string docs_page(const std::string& title, const std::string& openapi_url, const std::string& assets_path) {
    std::string escaped;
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
