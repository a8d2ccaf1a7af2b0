/*
 * Builds OpenAPI documents from routes mounted on a Router and checks the paths, parameters,
 * operation ids, responses and component schemas they publish. Small described records serve as
 * bodies, queries and answers; document() mounts one RouteGroup and builds the document, and
 * operation() picks one path and method out of it. The last test parses failing bodies and checks
 * every validation entry against the published ValidationError schema.
 */
#include "http/openapi.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace rigd::http {
namespace {

namespace json = boost::json;
using test_support::parse_json;

// Body record for the upload route; its list of numbers lets a body carry many bad items.
struct Upload {
    std::string name;
    std::vector<long long> sizes;
};
BOOST_DESCRIBE_STRUCT(Upload, (), (name, sizes))

struct Listing {
    // Query record whose only field has a default of 1.
    Defaulted<long long> page{1};
};
BOOST_DESCRIBE_STRUCT(Listing, (), (page))

struct Receipt {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(Receipt, (), (id))

Handler nothing() {
    // Handler that answers empty text; only the route's declarations matter to the document.
    return sync_handler([](Request&) { return Response::text(""); });
}

// Mounts the group on a fresh router and returns the document built from it, with title,
// description and version set to short fixed texts.
json::object document(RouteGroup group) {
    Router router;
    router.mount(std::move(group));
    return build_openapi(router, ApiInfo{"t", "d", "1"}).as_object();
}

// Throws if the path or method is absent from the document.
const json::object& operation(const json::object& doc, std::string_view path, std::string_view method) {
    return doc.at("paths").at(path).at(method).as_object();
}

TEST(OpenApi, PublishesPathRulesAsPlainParameters) {
    RouteGroup group("files", "Files");
    group.get("/tree/{folder:path}/{name}.{ext}", nothing());
    const json::object doc = document(std::move(group));

    // The path rule ":path" is not published; the key uses the bare parameter name.
    EXPECT_FALSE(doc.at("paths").as_object().contains("/tree/{folder:path}/{name}.{ext}"));
    // Each placeholder, "{folder}", "{name}" and "{ext}", becomes a required string path
    // parameter, whatever rule it had.
    const json::object& get = operation(doc, "/tree/{folder}/{name}.{ext}", "get");
    EXPECT_EQ(get.at("parameters"), parse_json(R"([
        {"name": "folder", "in": "path", "required": true, "schema": {"type": "string"}},
        {"name": "name", "in": "path", "required": true, "schema": {"type": "string"}},
        {"name": "ext", "in": "path", "required": true, "schema": {"type": "string"}}])"));
    // As this example shows, each '/', '{', '}' and '.' of the published path becomes '_', and
    // "_get" is appended: "/{" gives "__", "}/{" and "}.{" give "___".
    EXPECT_EQ(get.at("operationId"), "_tree__folder___name___ext__get");
}

TEST(OpenApi, DocumentsDeclaredAnswersByStatus) {
    RouteGroup group("uploads", "Uploads");
    const json::object bytes{{"type", "string"}, {"format", "binary"}};
    // Two answers for 200 with different media types merge into one content map; an answer with an
    // empty media type gets only the standard description.
    group.post("/uploads", nothing())
        .body<Upload>()
        .answers<ErrorDetail>(500)
        .answers(200, "image/png", bytes)
        .answers<Receipt>(200)
        .answers(416, "");
    const json::object doc = document(std::move(group));

    // 422 is added because the route reads a body record; 416 has no content, and 500 refers to
    // the ErrorDetail schema.
    EXPECT_EQ(operation(doc, "/uploads", "post").at("responses"), parse_json(R"({
        "200": {"description": "Successful Response", "content": {
            "image/png": {"schema": {"type": "string", "format": "binary"}},
            "application/json": {"schema": {"$ref": "#/components/schemas/Receipt"}}}},
        "416": {"description": "Range Not Satisfiable"},
        "422": {"description": "Validation Error", "content": {
            "application/json": {"schema": {"$ref": "#/components/schemas/HTTPValidationError"}}}},
        "500": {"description": "Internal Server Error", "content": {
            "application/json": {"schema": {"$ref": "#/components/schemas/ErrorDetail"}}}}})"));
    // Schemas named by answers are registered under components.
    const json::object& schemas = doc.at("components").at("schemas").as_object();
    EXPECT_EQ(schemas.at("ErrorDetail"), parse_json(R"({"type": "object", "title": "ErrorDetail",
        "properties": {"detail": {"type": "string"}}, "required": ["detail"]})"));
    EXPECT_TRUE(schemas.contains("Receipt"));
}

// 422 comes from record validation, which only routes with a record have; path parameters are plain text.
TEST(OpenApi, ValidationAnswerOnlyWhereARecordIsRead) {
    RouteGroup group("g", "");
    group.get("/plain", nothing());
    // A path parameter alone adds no 422.
    group.get("/items/{id}", nothing()).answers<Receipt>(200);
    // A query record adds the 422 answer.
    group.get("/items", nothing()).query<Listing>().answers<Receipt>(200);
    const json::object doc = document(std::move(group));

    auto statuses = [&](std::string_view path) {
        std::vector<std::string> out;
        for (const auto& answer : operation(doc, path, "get").at("responses").as_object())
            out.emplace_back(answer.key());
        return out;
    };
    EXPECT_EQ(statuses("/plain"), std::vector<std::string>{"200"});
    EXPECT_EQ(statuses("/items/{id}"), std::vector<std::string>{"200"});
    EXPECT_EQ(statuses("/items"), (std::vector<std::string>{"200", "422"}));
}

// Every member of every entry the service puts in a 422 is one the document describes, and the required ones
// are always there: a body that fails everywhere, with more bad items than an answer lists.
TEST(OpenApi, ValidationErrorSchemaCoversTheAnswers) {
    RouteGroup group("g", "");
    group.post("/uploads", nothing()).body<Upload>();
    const json::object doc = document(std::move(group));
    const json::object& schema = doc.at("components").at("schemas").at("ValidationError").as_object();
    const json::object& properties = schema.at("properties").as_object();

    // 500 strings of 2000 characters where numbers are expected, so every item fails.
    json::array sizes;
    for (int i = 0; i < 500; ++i) sizes.push_back(json::string(std::string(2000, 'x')));
    // Empty, truncated, wrong top-level type, missing field, and many bad list items.
    const std::vector<std::string> bodies = {"", "{", "[]", "{}", json::serialize(json::object{{"sizes", sizes}})};
    for (const auto& body : bodies) {
        FieldErrors errors;
        parse_body_record<Upload>(body, errors);
        const json::value detail = validation_detail(errors);
        // Every failing body must give at least one entry.
        ASSERT_FALSE(detail.as_array().empty()) << body;
        for (const auto& entry : detail.as_array()) {
            for (const auto& member : entry.as_object()) {
                // No entry may carry a member the schema lacks.
                EXPECT_TRUE(properties.contains(member.key())) << member.key() << " in " << json::serialize(entry);
            }
            for (const auto& name : schema.at("required").as_array()) {
                EXPECT_TRUE(entry.as_object().contains(name.as_string())) << json::serialize(entry);
            }
            // Locations hold only field names and list indexes.
            for (const auto& place : entry.at("loc").as_array()) EXPECT_TRUE(place.is_string() || place.is_int64());
            EXPECT_TRUE(entry.at("msg").is_string() && entry.at("type").is_string());
            if (const auto* ctx = entry.as_object().if_contains("ctx")) {
                EXPECT_TRUE(ctx->is_object());
            }
        }
    }
}

}  // namespace
}  // namespace rigd::http
