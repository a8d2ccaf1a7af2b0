/*
 * Checks the reflected request records: parse_body_record and parse_query_record fill a described
 * struct from a JSON body or from query pairs and collect FieldErrors, validation_detail turns
 * those errors into a detail array, and to_json, json_schema and query_parameters write records
 * and their schemas back out. Each test builds inputs, often by editing one member of kValidJob,
 * and compares the returned detail with an array assembled by detail_of from type, location and
 * echoed input. Error messages are looked up from the error type, so a test states only type, loc
 * and input. The structs and their BOOST_DESCRIBE_STRUCT lists set the member order that error
 * lists, serialised output and schemas are expected to follow.
 */
#include "http/records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::http {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using test_support::parse_json;

// Nested record used as the item type of TrainingJob::nodes; both members are plain, so the schema
// test expects both to be required.
struct Node {
    std::string host;
    int port = 0;
};
// The member list here is what the record functions see; the tests expect errors, to_json output
// and schema properties to follow this order.
BOOST_DESCRIBE_STRUCT(Node, (), (host, port))

// One member of every kind a request record uses.
struct TrainingJob {
    // Plain members with no optional or Defaulted wrapper count as required: a body missing one
    // gets a "missing" error, and they appear in the schema's required list.
    std::string model_name;
    int epochs = 0;
    double max_grad_norm = 0;
    bool packing = false;
    std::vector<Node> nodes;
    // Not required; a missing member keeps 0.05, an explicit null sets nullopt, and the schema
    // shows anyOf number or null with default 0.05.
    std::optional<double> warmup_ratio = 0.05;
    // Not required either, but unlike the optional it refuses null (string_type); a missing member
    // keeps "5e-5", read back through operator*.
    Defaulted<std::string> learning_rate = std::string("5e-5");
};
BOOST_DESCRIBE_STRUCT(TrainingJob, (),
                      (model_name, epochs, max_grad_norm, packing, nodes, warmup_ratio, learning_rate))

struct Listing {
    // verbose and page are the only required query parameters, so an empty query reports exactly
    // these two as missing.
    bool verbose = false;
    int page = 0;
    // Absent from the query leaves nullopt; a given value is kept as is, blanks included.
    std::optional<std::string> filter;
    // Optional in the query with default true; its text is read with the same boolean spellings as
    // verbose.
    Defaulted<bool> recursive = true;
};
BOOST_DESCRIBE_STRUCT(Listing, (), (verbose, page, filter, recursive))

constexpr const char* kValidJob =
    R"({"model_name":"llama","epochs":3,"max_grad_norm":1.5,"packing":true,"nodes":[{"host":"gpu0","port":22}]})";

// pydantic v2's wording of each error type; clients show these texts.
std::string pydantic_message(const std::string& type) {
    // std::map::at throws for a type not listed here, so an expected error with a misspelled type
    // makes the test fail instead of comparing against an empty message.
    static const std::map<std::string, std::string> kMessages = {
        {"missing", "Field required"},
        {"int_type", "Input should be a valid integer"},
        {"int_parsing", "Input should be a valid integer, unable to parse string as an integer"},
        {"int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size"},
        {"int_from_float", "Input should be a valid integer, got a number with a fractional part"},
        {"string_type", "Input should be a valid string"},
        {"bool_type", "Input should be a valid boolean"},
        {"bool_parsing", "Input should be a valid boolean, unable to interpret input"},
        {"float_type", "Input should be a valid number"},
        {"float_parsing", "Input should be a valid number, unable to parse string as a number"},
        {"list_type", "Input should be a valid list"},
        {"model_attributes_type", "Input should be a valid dictionary or object to extract fields from"},
        {"json_invalid", "JSON decode error"},
    };
    // Looked up only by detail_of; the "too_many_errors" summary entry is checked against literal
    // JSON instead, so it needs no entry.
    return kMessages.at(type);
}

// The valid job with one member replaced by `json`, or removed when `json` is empty.
std::string job_with(const std::string& member, const std::string& json) {
    // Parsed afresh on each call so every case edits its own copy of the valid job.
    object job = parse_json(kValidJob).as_object();
    // Erasing a key that is absent does nothing, so job_with(member, "") also works for members
    // the valid job lacks.
    if (json.empty()) {
        job.erase(member);
    } else {
        // operator[] inserts when the member is new, which is how the "surprise" case adds an
        // unknown member.
        job[member] = parse_json(json);
    }
    return boost::json::serialize(job);
}

// Both texts are parsed by detail_of, so "null", "5" or a whole body can be written as an expected
// input.
struct ExpectedError {
    std::string type;
    std::string loc;    // JSON text
    std::string input;  // JSON text
};

// Builds the array validation_detail is expected to return: one object per error with type, loc,
// the message for that type, and the echoed input.
value detail_of(const std::vector<ExpectedError>& errors) {
    array detail;
    for (const auto& error : errors) {
        detail.push_back(object{{"type", error.type},
                                {"loc", parse_json(error.loc)},
                                {"msg", pydantic_message(error.type)},
                                {"input", parse_json(error.input)}});
    }
    return detail;
}

// Runs one body parse and returns its detail; when out is given the parsed record is moved there
// so a test can check both the errors and the values.
template <class T>
value body_detail(const std::string& body, T* out = nullptr) {
    // A fresh FieldErrors per call, so the returned detail holds only this body's errors.
    FieldErrors errors;
    T record = parse_body_record<T>(body, errors);
    if (out != nullptr) *out = std::move(record);
    return validation_detail(errors);
}

TEST(BodyRecords, ReadsAValidBody) {
    TrainingJob job;
    // An empty array means the body passed with no errors at all.
    EXPECT_EQ(body_detail<TrainingJob>(kValidJob, &job), array{});
    EXPECT_EQ(job.model_name, "llama");
    EXPECT_EQ(job.epochs, 3);
    EXPECT_DOUBLE_EQ(job.max_grad_norm, 1.5);
    EXPECT_TRUE(job.packing);
    ASSERT_EQ(job.nodes.size(), 1u);
    EXPECT_EQ(job.nodes[0].host, "gpu0");
    EXPECT_EQ(job.nodes[0].port, 22);
    // warmup_ratio and learning_rate are absent from kValidJob, so these checks show the initial
    // values survive parsing.
    EXPECT_EQ(job.warmup_ratio, 0.05);
    EXPECT_EQ(*job.learning_rate, "5e-5");
}

struct AcceptedCase {
    std::string name;
    std::string body;
    std::function<void(const TrainingJob&)> check;
};

TEST(BodyRecords, AcceptsTheCoercionsPydanticAccepts) {
    // Each case gives a body that must parse with no errors, plus a check of the value the
    // coercion produced, e.g. "3.0" gives epochs 3 and " 12 " gives 12.
    const std::vector<AcceptedCase> cases = {
        {"integral float for an integer", job_with("epochs", "3.0"), [](auto& j) { EXPECT_EQ(j.epochs, 3); }},
        {"digit text for an integer", job_with("epochs", R"("12")"), [](auto& j) { EXPECT_EQ(j.epochs, 12); }},
        {"padded digit text for an integer", job_with("epochs", R"(" 12 ")"),
         [](auto& j) { EXPECT_EQ(j.epochs, 12); }},
        {"negative integer", job_with("epochs", "-4"), [](auto& j) { EXPECT_EQ(j.epochs, -4); }},
        {"integer for a number", job_with("max_grad_norm", "2"),
         [](auto& j) { EXPECT_DOUBLE_EQ(j.max_grad_norm, 2.0); }},
        {"number text for a number", job_with("max_grad_norm", R"("0.25")"),
         [](auto& j) { EXPECT_DOUBLE_EQ(j.max_grad_norm, 0.25); }},
        {"optional null", job_with("warmup_ratio", "null"),
         [](auto& j) { EXPECT_EQ(j.warmup_ratio, std::nullopt); }},
        {"optional missing keeps its initial value", job_with("warmup_ratio", ""),
         [](auto& j) { EXPECT_EQ(j.warmup_ratio, 0.05); }},
        {"optional given", job_with("warmup_ratio", "0.1"), [](auto& j) { EXPECT_EQ(j.warmup_ratio, 0.1); }},
        {"defaulted missing keeps its initial value", job_with("learning_rate", ""),
         [](auto& j) { EXPECT_EQ(*j.learning_rate, "5e-5"); }},
        {"defaulted given", job_with("learning_rate", R"("1e-4")"),
         [](auto& j) { EXPECT_EQ(*j.learning_rate, "1e-4"); }},
        {"empty list", job_with("nodes", "[]"), [](auto& j) { EXPECT_TRUE(j.nodes.empty()); }},
        {"unknown members ignored", job_with("surprise", R"({"x":1})"),
         [](auto& j) { EXPECT_EQ(j.model_name, "llama"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.body);
        TrainingJob job;
        // Each case starts from a default TrainingJob, so values left over from an earlier case
        // cannot mask a member that was not written.
        EXPECT_EQ(body_detail<TrainingJob>(c.body, &job), array{});
        c.check(job);
    }
}

struct RejectedCase {
    std::string name;
    std::string body;
    std::vector<ExpectedError> errors;
};

TEST(BodyRecords, RejectsWithPydanticErrorShapes) {
    // Reused as the expected input: a missing member echoes the whole enclosing object, not null.
    const std::string no_model = job_with("model_name", "");
    // Echoed numbers come back re-serialised, which is why 1e19 is expected as "1E19" and 0.00005
    // as "5e-05"; nested errors extend loc with the list index and member name, e.g.
    // ["body","nodes",1,"host"].
    const std::vector<RejectedCase> cases = {
        {"missing required member carries the whole object", no_model,
         {{"missing", R"(["body","model_name"])", no_model}}},
        {"fractional float for an integer", job_with("epochs", "1.5"),
         {{"int_from_float", R"(["body","epochs"])", "1.5"}}},
        {"text for an integer", job_with("epochs", R"("abc")"), {{"int_parsing", R"(["body","epochs"])", R"("abc")"}}},
        {"boolean for an integer", job_with("epochs", "true"), {{"int_type", R"(["body","epochs"])", "true"}}},
        {"two signs in an integer text", job_with("epochs", R"("+-5")"),
         {{"int_parsing", R"(["body","epochs"])", R"("+-5")"}}},
        {"float past 64 bits for an integer", job_with("epochs", "1e19"),
         {{"int_parsing_size", R"(["body","epochs"])", "1E19"}}},
        {"two signs in a number text", job_with("max_grad_norm", R"("+-5")"),
         {{"float_parsing", R"(["body","max_grad_norm"])", R"("+-5")"}}},
        {"null for a required integer", job_with("epochs", "null"), {{"int_type", R"(["body","epochs"])", "null"}}},
        {"number for a string", job_with("model_name", "7"), {{"string_type", R"(["body","model_name"])", "7"}}},
        {"number for a defaulted string", job_with("learning_rate", "0.00005"),
         {{"string_type", R"(["body","learning_rate"])", "5e-05"}}},
        {"null for a defaulted string", job_with("learning_rate", "null"),
         {{"string_type", R"(["body","learning_rate"])", "null"}}},
        {"text for a boolean", job_with("packing", R"("true")"), {{"bool_type", R"(["body","packing"])", R"("true")"}}},
        {"text for a number", job_with("max_grad_norm", R"("big")"),
         {{"float_parsing", R"(["body","max_grad_norm"])", R"("big")"}}},
        {"list for a number", job_with("max_grad_norm", "[]"), {{"float_type", R"(["body","max_grad_norm"])", "[]"}}},
        {"text for an optional number", job_with("warmup_ratio", R"("high")"),
         {{"float_parsing", R"(["body","warmup_ratio"])", R"("high")"}}},
        {"object for a list", job_with("nodes", "{}"), {{"list_type", R"(["body","nodes"])", "{}"}}},
        {"scalar list item for a record", job_with("nodes", "[5]"),
         {{"model_attributes_type", R"(["body","nodes",0])", "5"}}},
        {"nested item error carries its index", job_with("nodes", R"([{"host":"a","port":"x"}])"),
         {{"int_parsing", R"(["body","nodes",0,"port"])", R"("x")"}}},
        {"nested missing member carries the item", job_with("nodes", R"([{"host":"a","port":1},{"port":2}])"),
         {{"missing", R"(["body","nodes",1,"host"])", R"({"port":2})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.body);
        // Each case expects exactly its listed errors, so an extra or duplicate error also fails.
        EXPECT_EQ(body_detail<TrainingJob>(c.body), detail_of(c.errors));
    }
}

TEST(BodyRecords, ListsEveryOffendingFieldInDeclaredOrder) {
    // Members appear in the body in a different order from the struct, and model_name is absent;
    // max_grad_norm holds integer 1, which is accepted and so gives no error.
    const std::string body =
        R"({"epochs":1.5,"max_grad_norm":1,"packing":"true","nodes":[{"host":"a","port":1},{"host":7,"port":"x"}],)"
        R"("learning_rate":0.00005})";
    // Errors follow the declared member order, with the missing model_name first and echoing the
    // whole body, and the two errors of nodes[1] appear in its own member order.
    EXPECT_EQ(body_detail<TrainingJob>(body), detail_of({
                                                  {"missing", R"(["body","model_name"])", body},
                                                  {"int_from_float", R"(["body","epochs"])", "1.5"},
                                                  {"bool_type", R"(["body","packing"])", R"("true")"},
                                                  {"string_type", R"(["body","nodes",1,"host"])", "7"},
                                                  {"int_parsing", R"(["body","nodes",1,"port"])", R"("x")"},
                                                  {"string_type", R"(["body","learning_rate"])", "5e-05"},
                                              }));
}

TEST(BodyRecords, RejectsABodyThatIsNotAnObject) {
    const std::vector<RejectedCase> cases = {
        {"empty body", "", {{"missing", R"(["body"])", "null"}}},
        {"array", "[1,2]", {{"model_attributes_type", R"(["body"])", "[1,2]"}}},
        {"text", R"("job")", {{"model_attributes_type", R"(["body"])", R"("job")"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(body_detail<TrainingJob>(c.body), detail_of(c.errors));
    }
}

// FastAPI reads a JSON null body as no body at all: the body is missing, not of the wrong type.
TEST(BodyRecords, NullBodyIsMissing) {
    // Same detail as the empty body case, so clients cannot tell a null body from no body.
    EXPECT_EQ(body_detail<TrainingJob>("null"), detail_of({{"missing", R"(["body"])", "null"}}));
}

TEST(BodyRecords, InvalidJsonIsJsonInvalid) {
    // Three kinds of bad JSON: a bad token, text that ends too early, and valid JSON followed by
    // extra text.
    for (const std::string body : {"{bad}", R"({"model_name":)", R"({"model_name":"x"} trailing)"}) {
        SCOPED_TRACE(body);
        FieldErrors errors;
        parse_body_record<TrainingJob>(body, errors);
        // A JSON fault ends the parse, so no field errors are added beside the single json_invalid
        // entry.
        ASSERT_EQ(errors.size(), 1u);
        const value item = validation_detail(errors).as_array().at(0);
        EXPECT_EQ(item.at("type"), "json_invalid");
        EXPECT_EQ(item.at("msg"), "JSON decode error");
        // The input is an empty object here rather than the raw text.
        EXPECT_EQ(item.at("input"), object{});
        // ["body", <position of the fault>] as FastAPI reports it.
        const array& loc = item.at("loc").as_array();
        ASSERT_EQ(loc.size(), 2u);
        EXPECT_EQ(loc[0], "body");
        // Only the type of the position is checked here, as each body's fault lies at a different
        // place.
        EXPECT_TRUE(loc[1].is_int64());
        EXPECT_TRUE(item.at("ctx").at("error").is_string());
    }
    FieldErrors errors;
    parse_body_record<TrainingJob>("{bad}", errors);
    ASSERT_EQ(errors.size(), 1u);
    // In "{bad}" the brace is at offset 0 and the stray 'b' at offset 1, so the reported position
    // is 1.
    EXPECT_EQ(errors[0].loc, parse_json(R"(["body",1])"));
}

// A body with many bad items answers with the first errors and one entry counting the rest; its cost
// does not grow with the number of errors.
TEST(BodyRecords, ManyErrorsAreListedUpToACapAndCounted) {
    // All required top-level members are valid; each of the 5000 node items is an empty object and
    // so lacks both host and port.
    std::string body = R"({"model_name":"m","epochs":1,"max_grad_norm":1,"packing":true,"nodes":[)";
    const std::size_t items = 5000;
    for (std::size_t i = 0; i < items; ++i) body += i == 0 ? "{}" : ",{}";
    body += "]}";
    FieldErrors errors;
    parse_body_record<TrainingJob>(body, errors);
    // FieldErrors keeps every error; the cap applies only when validation_detail builds the
    // answer.
    EXPECT_EQ(errors.size(), 2 * items);  // host and port of every node
    const array detail = validation_detail(errors).as_array();
    // kMaxListed listed entries plus one summary entry.
    ASSERT_EQ(detail.size(), FieldErrors::kMaxListed + 1);
    EXPECT_EQ(detail[0].at("loc"), parse_json(R"(["body","nodes",0,"host"])"));
    // The summary counts what was left out: 10000 errors minus kMaxListed, with loc ["body"] and a
    // null input.
    EXPECT_EQ(detail.back(), parse_json(R"({"type":"too_many_errors","loc":["body"],"msg":")" +
                                        std::to_string(2 * items - FieldErrors::kMaxListed) +
                                        R"( more errors not listed","input":null})"));
}

// Echoed inputs never carry a secret, and a large input is shown as cut text, so a missing member of a
// huge body does not copy the body into the answer once per missing member.
TEST(BodyRecords, EchoedInputsAreMaskedAndCut) {
    // password at the top level and HF_access_token inside a nested object are both masked in the
    // echoed input, while unmasked members keep their values.
    FieldErrors errors;
    parse_body_record<TrainingJob>(R"({"password":"S3CRET","nodes":[{"host":"h","port":1,"token":{"HF_access_token":"x"}}]})",
                                   errors);
    const std::string answer = json::dump(validation_detail(errors));
    EXPECT_EQ(answer.find("S3CRET"), std::string::npos);
    // errors[0] is the missing model_name, whose input is the whole body after masking.
    EXPECT_EQ(errors[0].input, parse_json(R"({"password":"********","nodes":[{"host":"h","port":1,"token":{"HF_access_token":"********"}}]})"));

    // A 100000-character member makes the body long enough to force the cut.
    const std::string blob(100000, 'x');
    FieldErrors large;
    parse_body_record<TrainingJob>(R"({"password":"S3CRET","blob":")" + blob + R"("})", large);
    // Every plain member is missing, so each of the five errors would otherwise echo the full
    // body.
    ASSERT_EQ(large.size(), 5u);  // model_name, epochs, max_grad_norm, packing, nodes
    for (const auto& error : large) {
        ASSERT_TRUE(error.input.is_string());
        const std::string shown(error.input.get_string());
        // The prefix shows masking happens before cutting, and the whole object is turned into
        // text once it is too long.
        EXPECT_EQ(shown.rfind(R"({"password":"********","blob":"xxx)", 0), 0u) << shown.substr(0, 60);
        EXPECT_TRUE(shown.ends_with("..."));
        // Cut to at most kMaxInputText characters plus the three dots.
        EXPECT_LE(shown.size(), FieldErrors::kMaxInputText + 3);
    }
    FieldErrors long_text;
    // host gets a short number, which is echoed unchanged; port gets the long text, which is cut.
    parse_body_record<Node>(R"({"host":5,"port":")" + blob + R"("})", long_text);
    ASSERT_EQ(long_text.size(), 2u);
    EXPECT_EQ(long_text[0].input, 5);
    // The long text is cut to exactly kMaxInputText characters, and the three dots make up the
    // other 3.
    EXPECT_EQ(long_text[1].input.as_string().size(), FieldErrors::kMaxInputText + 3);
}

// page is always "2", so each case varies only the verbose text.
std::vector<std::pair<std::string, std::string>> listing_query(const std::string& verbose) {
    return {{"verbose", verbose}, {"page", "2"}};
}

TEST(QueryRecords, ReadsBooleansFromText) {
    // Spellings are read without regard to case or surrounding blanks, as "True" and " FALSE "
    // show.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"false", false}, {"1", true}, {"0", false},   {"yes", true},
        {"no", false},  {"on", true},     {"off", false}, {"True", true}, {" FALSE ", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        FieldErrors errors;
        const auto listing = parse_query_record<Listing>(listing_query(text), errors);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(listing.verbose, expected);
        EXPECT_EQ(listing.page, 2);
    }
}

TEST(QueryRecords, RejectsWithQueryLocations) {
    FieldErrors errors;
    // Query errors use a ["query", name] loc and echo the raw text as a JSON string.
    parse_query_record<Listing>({{"verbose", "maybe"}, {"page", "two"}, {"recursive", "perhaps"}}, errors);
    EXPECT_EQ(validation_detail(errors), detail_of({
                                             {"bool_parsing", R"(["query","verbose"])", R"("maybe")"},
                                             {"int_parsing", R"(["query","page"])", R"("two")"},
                                             {"bool_parsing", R"(["query","recursive"])", R"("perhaps")"},
                                         }));

    FieldErrors missing;
    // Only the required parameters are reported, each with a null input; filter and recursive are
    // left to their defaults.
    parse_query_record<Listing>({}, missing);
    EXPECT_EQ(validation_detail(missing), detail_of({
                                              {"missing", R"(["query","verbose"])", "null"},
                                              {"missing", R"(["query","page"])", "null"},
                                          }));
}

TEST(QueryRecords, OptionalMembersAndRepeats) {
    // The same errors object serves both parses, so the empty check further down covers the first
    // parse as well.
    FieldErrors errors;
    const auto plain = parse_query_record<Listing>({{"verbose", "1"}, {"page", "1"}}, errors);
    EXPECT_EQ(plain.filter, std::nullopt);
    EXPECT_TRUE(*plain.recursive);

    // A repeated single-valued parameter takes its last value.
    const auto repeated = parse_query_record<Listing>(
        {{"verbose", "1"}, {"page", "1"}, {"page", "5"}, {"filter", "a b"}, {"recursive", "no"}}, errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(repeated.page, 5);
    EXPECT_EQ(repeated.filter, "a b");
    // "no" turns the Defaulted true to false.
    EXPECT_FALSE(*repeated.recursive);
}

TEST(RecordSerialisation, KeepsDeclaredMemberOrder) {
    TrainingJob job;
    job.model_name = "llama";
    job.epochs = 3;
    job.max_grad_norm = 1.5;
    job.packing = true;
    job.nodes = {{"gpu0", 22}, {"gpu1", 23}};
    // Output follows the declared order, and unwritten members are written with their initial
    // values.
    EXPECT_EQ(json::dump(to_json(job)),
              R"({"model_name":"llama","epochs":3,"max_grad_norm":1.5,"packing":true,)"
              R"("nodes":[{"host":"gpu0","port":22},{"host":"gpu1","port":23}],)"
              R"("warmup_ratio":0.05,"learning_rate":"5e-5"})");

    job.warmup_ratio.reset();
    // A reset optional is written as JSON null, not left out.
    EXPECT_EQ(to_json(job).at("warmup_ratio"), nullptr);

    // What is written reads back the same.
    TrainingJob again;
    EXPECT_EQ(body_detail<TrainingJob>(json::dump(to_json(job)), &again), array{});
    // The record written, read back and written again must give the same JSON.
    EXPECT_EQ(to_json(again), to_json(job));
}

// Keeps the object's member order, which the property-order check below depends on.
std::vector<std::string> keys_of(const object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key());
    return keys;
}

TEST(RecordSchema, ListsRequiredMembersAndDefaults) {
    object components;
    // The return is only a $ref; the definitions are added to components, which must then also
    // hold the nested Node schema.
    EXPECT_EQ(json_schema<TrainingJob>(components), parse_json(R"({"$ref":"#/components/schemas/TrainingJob"})"));
    ASSERT_TRUE(components.contains("TrainingJob"));
    ASSERT_TRUE(components.contains("Node"));

    const object& job = components.at("TrainingJob").as_object();
    EXPECT_EQ(job.at("type"), "object");
    // Only the five plain members are required; warmup_ratio and learning_rate carry defaults
    // instead.
    EXPECT_EQ(job.at("required"), parse_json(R"(["model_name","epochs","max_grad_norm","packing","nodes"])"));
    const object& properties = job.at("properties").as_object();
    EXPECT_EQ(keys_of(properties), (std::vector<std::string>{"model_name", "epochs", "max_grad_norm", "packing",
                                                              "nodes", "warmup_ratio", "learning_rate"}));
    EXPECT_EQ(properties.at("epochs"), parse_json(R"({"type":"integer"})"));
    EXPECT_EQ(properties.at("max_grad_norm"), parse_json(R"({"type":"number"})"));
    EXPECT_EQ(properties.at("packing"), parse_json(R"({"type":"boolean"})"));
    EXPECT_EQ(properties.at("nodes"),
              parse_json(R"({"type":"array","items":{"$ref":"#/components/schemas/Node"}})"));
    EXPECT_EQ(properties.at("warmup_ratio"),
              parse_json(R"({"anyOf":[{"type":"number"},{"type":"null"}],"default":0.05})"));
    EXPECT_EQ(properties.at("learning_rate"), parse_json(R"({"type":"string","default":"5e-5"})"));

    EXPECT_EQ(components.at("Node").at("required"), parse_json(R"(["host","port"])"));
}

TEST(RecordSchema, QueryParametersMarkWhatIsRequired) {
    object components;
    const array parameters = query_parameters<Listing>(components);
    // One query parameter for each of the four members of Listing.
    ASSERT_EQ(parameters.size(), 4u);
    std::map<std::string, value> by_name;
    for (const auto& parameter : parameters) {
        EXPECT_EQ(parameter.at("in"), "query");
        by_name[std::string(parameter.at("name").as_string())] = parameter;
    }
    EXPECT_EQ(by_name["verbose"].at("required"), true);
    EXPECT_EQ(by_name["page"].at("required"), true);
    EXPECT_EQ(by_name["filter"].at("required"), false);
    // Optional and Defaulted members are not required; the Defaulted one also shows its default in
    // its schema.
    EXPECT_EQ(by_name["recursive"].at("required"), false);
    EXPECT_EQ(by_name["recursive"].at("schema"), parse_json(R"({"type":"boolean","default":true})"));
}

}  // namespace
}  // namespace rigd::http
