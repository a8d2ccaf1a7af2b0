#pragma once
// Request and message records are plain structs described once with BOOST_DESCRIBE_STRUCT; from that one
// declaration come parsing with FastAPI-style field errors, serialisation in declared member order, and the
// OpenAPI schema. Member kinds:
//   T                 required
//   std::optional<T>  may be missing or null; a missing member keeps the member's initial value
//   Defaulted<T>      may be missing (keeps the initial value), never null
// A record may extend another described record (BOOST_DESCRIBE_STRUCT(T, (Base), ...)): the base's members come
// first. Value types: std::string, bool, integers, double, std::vector, nested described records, enumerations
// described with BOOST_DESCRIBE_ENUM (as the text of their names), TextChoice (a text from a fixed list of names
// that are no identifiers), boost::json::value (anything) and boost::json::object.

#include <boost/core/demangle.hpp>
#include <boost/describe.hpp>
#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "json/json_parse.hpp"

namespace rigd::http {

template <class T>
struct Defaulted {
    T value{};
    Defaulted() = default;
    Defaulted(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, reads like a plain member
    operator const T&() const { return value; }
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
};

// A text limited to `Choices::names` (a static constexpr array of std::string_view), for choices whose names
// cannot be enumerators ("text-to-text"). Reads, writes and documents itself as the plain text.
template <class Choices>
struct TextChoice {
    using choices = Choices;
    std::string value;
    TextChoice() = default;
    TextChoice(std::string v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, reads like a text
    operator const std::string&() const { return value; }
    bool operator==(std::string_view other) const { return value == other; }
};

struct FieldError {
    std::string type;
    boost::json::array loc;
    std::string msg;
    boost::json::value input;
    boost::json::object ctx;
};

// The errors of one validation, in the order found. Only the first kMaxListed are kept, each with its input
// masked of secrets and cut to a short text when large; the rest are only counted. So a body with a million
// bad items costs no more to answer than one with a hundred, and no answer echoes a secret back.
class FieldErrors {
public:
    static constexpr std::size_t kMaxListed = 100;
    // Inputs whose compact JSON text is longer are shown as that text, cut, followed by "...".
    static constexpr std::size_t kMaxInputText = 1000;

    void add(std::string type, std::string msg, const boost::json::array& loc, const boost::json::value& input,
             boost::json::object ctx = {});
    // The same for a containing object (a missing member's input), which is only copied when listed.
    void add(std::string type, std::string msg, const boost::json::array& loc, const boost::json::object& input);

    // Every error found, listed or not.
    std::size_t size() const { return listed_.size() + omitted_; }
    bool empty() const { return size() == 0; }
    std::size_t omitted() const { return omitted_; }
    // Where the first error that was left off lies ("body", "query"...).
    const boost::json::value& omitted_root() const { return omitted_root_; }

    const std::vector<FieldError>& listed() const { return listed_; }
    const FieldError& operator[](std::size_t i) const { return listed_[i]; }
    auto begin() const { return listed_.begin(); }
    auto end() const { return listed_.end(); }

private:
    std::vector<FieldError> listed_;
    std::size_t omitted_ = 0;
    boost::json::value omitted_root_;
};

// How an input is shown in an answer or a log line: secrets masked, large values cut to text.
boost::json::value shown_input(const boost::json::value& input);
boost::json::value shown_input(const boost::json::object& input);

// The 422 body: {"detail": [{"type", "loc", "msg", "input"[, "ctx"]}, ...]}, ending with one entry of type
// "too_many_errors" when errors were left off.
boost::json::value validation_detail(const FieldErrors& errors);

// Values of query parameters arrive as text and are read with text coercions.
enum class Source { json, query };

namespace records {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDefaulted : std::false_type {};
template <class T>
struct IsDefaulted<Defaulted<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A record's members in declared order, those of a described base first (a record that extends another).
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
struct IsTextChoice : std::false_type {};
template <class C>
struct IsTextChoice<TextChoice<C>> : std::true_type {};

template <class T>
constexpr bool kDescribed = boost::describe::has_describe_members<T>::value;

// pydantic's wording for a value outside a fixed list: "Input should be 'A', 'B' or 'C'".
template <class Names>
std::string expected_names(const Names& names) {
    std::string expected;
    std::size_t i = 0;
    for (const auto& name : names) {
        expected += (i == 0 ? "" : i + 1 == std::size(names) ? " or " : ", ") + ("'" + std::string(name) + "'");
        ++i;
    }
    return expected;
}

template <class T>
constexpr bool kDescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
constexpr bool kMayBeMissing = IsOptional<T>::value || IsDefaulted<T>::value;

inline void add_error(FieldErrors& errors, std::string type, std::string msg, const boost::json::array& loc,
                      const boost::json::value& input) {
    errors.add(std::move(type), std::move(msg), loc, input);
}
inline void add_error(FieldErrors& errors, std::string type, std::string msg, const boost::json::array& loc,
                      const boost::json::object& input) {
    errors.add(std::move(type), std::move(msg), loc, input);
}
inline void add_error(FieldErrors& errors, std::string type, std::string msg, const boost::json::array& loc,
                      std::nullptr_t) {
    errors.add(std::move(type), std::move(msg), loc, boost::json::value());
}

// Scalars, with the coercions clients rely on (integers from digit texts, booleans only as JSON booleans
// in bodies). Each answers false after recording an error.
bool read_string(const boost::json::value& in, std::string& out, const boost::json::array& loc, FieldErrors& errors);
bool read_bool(const boost::json::value& in, bool& out, const boost::json::array& loc, FieldErrors& errors,
               Source source);
bool read_integer(const boost::json::value& in, long long& out, long long min, long long max,
                  const boost::json::array& loc, FieldErrors& errors);
bool read_number(const boost::json::value& in, double& out, const boost::json::array& loc, FieldErrors& errors);

inline boost::json::array with(const boost::json::array& loc, boost::json::value last) {
    boost::json::array next = loc;
    next.push_back(std::move(last));
    return next;
}

std::string short_type_name(const std::type_info& type);

template <class T>
std::string record_name() {
    return short_type_name(typeid(T));
}

}  // namespace records

template <class T>
void read_value(const boost::json::value& in, T& out, const boost::json::array& loc, FieldErrors& errors,
                Source source = Source::json);

template <class T>
void read_record_members(const boost::json::object& object, T& out, const boost::json::array& loc,
                         FieldErrors& errors, Source source) {
    boost::mp11::mp_for_each<records::Members<T>>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(out.*member.pointer)>;
        const auto found = object.find(member.name);
        if (found == object.end()) {
            if constexpr (!records::kMayBeMissing<Member>) {
                records::add_error(errors, "missing", "Field required", records::with(loc, member.name), object);
            }
            return;
        }
        read_value(found->value(), out.*member.pointer, records::with(loc, member.name), errors, source);
    });
}

template <class T>
void read_value(const boost::json::value& in, T& out, const boost::json::array& loc, FieldErrors& errors,
                Source source) {
    using namespace records;
    if constexpr (std::is_same_v<T, std::string>) {
        read_string(in, out, loc, errors);
    } else if constexpr (std::is_same_v<T, bool>) {
        read_bool(in, out, loc, errors, source);
    } else if constexpr (kDescribedEnum<T>) {
        if (!in.is_string() || !boost::describe::enum_from_string(std::string(in.get_string()).c_str(), out)) {
            std::vector<std::string> names;
            boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
                [&](auto e) { names.push_back(std::string(e.name)); });
            const std::string expected = expected_names(names);
            errors.add("enum", "Input should be " + expected, loc, in, boost::json::object{{"expected", expected}});
        }
    } else if constexpr (IsTextChoice<T>::value) {
        const auto& names = T::choices::names;
        const bool known = in.is_string() && std::find(std::begin(names), std::end(names),
                                                       std::string_view(in.get_string())) != std::end(names);
        if (!known) {
            const std::string expected = expected_names(names);
            errors.add("literal_error", "Input should be " + expected, loc, in,
                       boost::json::object{{"expected", expected}});
            return;
        }
        out.value = std::string(in.get_string());
    } else if constexpr (std::is_integral_v<T>) {
        long long value = 0;
        if (read_integer(in, value, static_cast<long long>(std::numeric_limits<T>::min()),
                         static_cast<long long>(std::numeric_limits<T>::max()), loc, errors)) {
            out = static_cast<T>(value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        double value = 0;
        if (read_number(in, value, loc, errors)) out = static_cast<T>(value);
    } else if constexpr (IsOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return;
        }
        typename T::value_type value{};
        const std::size_t before = errors.size();
        read_value(in, value, loc, errors, source);
        if (errors.size() == before) out = std::move(value);
    } else if constexpr (IsDefaulted<T>::value) {
        read_value(in, out.value, loc, errors, source);
    } else if constexpr (IsVector<T>::value) {
        if (!in.is_array()) {
            add_error(errors, "list_type", "Input should be a valid list", loc, in);
            return;
        }
        const auto& array = in.get_array();
        out.clear();
        // Once the record has failed it is thrown away: the rest is only checked, through one scratch item,
        // so a long list of bad items costs no memory for items.
        typename T::value_type scratch{};
        for (std::size_t i = 0; i < array.size(); ++i) {
            auto& item = errors.empty() ? out.emplace_back() : scratch;
            read_value(array[i], item, with(loc, static_cast<std::int64_t>(i)), errors, source);
        }
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        out = in;
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
        if (!in.is_object()) {
            add_error(errors, "dict_type", "Input should be a valid dictionary", loc, in);
            return;
        }
        out = in.get_object();
    } else if constexpr (kDescribed<T>) {
        if (!in.is_object()) {
            add_error(errors, "model_attributes_type",
                      "Input should be a valid dictionary or object to extract fields from", loc, in);
            return;
        }
        read_record_members(in.get_object(), out, loc, errors, source);
    } else {
        static_assert(sizeof(T) == 0, "unsupported record member type");
    }
}

// A request body: empty, not JSON, or not matching the record all answer with field errors.
template <class T>
T parse_body_record(std::string_view body, FieldErrors& errors) {
    T record{};
    const boost::json::array loc{"body"};
    if (body.empty()) {
        records::add_error(errors, "missing", "Field required", loc, nullptr);
        return record;
    }
    boost::system::error_code ec;
    std::size_t used = 0;
    boost::json::value parsed = rigd::json::parse(body, ec, &used);
    if (ec) {
        errors.add("json_invalid", "JSON decode error", records::with(loc, static_cast<std::int64_t>(used)),
                   boost::json::object{}, boost::json::object{{"error", ec.message()}});
        return record;
    }
    if (parsed.is_null()) {  // a body of null is no body, as FastAPI sees it
        records::add_error(errors, "missing", "Field required", loc, nullptr);
        return record;
    }
    read_value(parsed, record, loc, errors, Source::json);
    return record;
}

// Query parameters by record member name; repeated parameters take the last value, as FastAPI does for
// single-valued parameters.
template <class T>
T parse_query_record(const std::vector<std::pair<std::string, std::string>>& params, FieldErrors& errors) {
    T record{};
    boost::json::object values;
    for (const auto& [name, value] : params) values[name] = value;
    boost::mp11::mp_for_each<records::Members<T>>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(record.*member.pointer)>;
        const boost::json::array loc{"query", member.name};
        const auto found = values.find(member.name);
        if (found == values.end()) {
            if constexpr (!records::kMayBeMissing<Member>) {
                records::add_error(errors, "missing", "Field required", loc, nullptr);
            }
            return;
        }
        read_value(found->value(), record.*member.pointer, loc, errors, Source::query);
    });
    return record;
}

// Serialisation in declared member order.
template <class T>
boost::json::value to_json(const T& value) {
    using namespace records;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return boost::json::value(value);
    } else if constexpr (kDescribedEnum<T>) {
        return boost::json::value(boost::describe::enum_to_string(value, ""));
    } else if constexpr (IsTextChoice<T>::value) {
        return boost::json::value(value.value);
    } else if constexpr (std::is_integral_v<T>) {
        return boost::json::value(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return boost::json::value(static_cast<double>(value));
    } else if constexpr (IsOptional<T>::value) {
        return value ? to_json(*value) : boost::json::value(nullptr);
    } else if constexpr (IsDefaulted<T>::value) {
        return to_json(value.value);
    } else if constexpr (IsVector<T>::value) {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& item : value) array.push_back(to_json(item));
        return array;
    } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object>) {
        return boost::json::value(value);
    } else if constexpr (kDescribed<T>) {
        boost::json::object object;
        boost::mp11::mp_for_each<records::Members<T>>(
            [&](auto member) { object[member.name] = to_json(value.*member.pointer); });
        return object;
    } else {
        static_assert(sizeof(T) == 0, "unsupported record member type");
    }
}

// The OpenAPI (JSON Schema) form of a type; described records go into `components` and are referenced.
template <class T>
boost::json::value json_schema(boost::json::object& components) {
    using namespace records;
    if constexpr (std::is_same_v<T, std::string>) {
        return boost::json::object{{"type", "string"}};
    } else if constexpr (std::is_same_v<T, bool>) {
        return boost::json::object{{"type", "boolean"}};
    } else if constexpr (kDescribedEnum<T>) {
        boost::json::array names;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
            [&](auto e) { names.push_back(boost::json::string(e.name)); });
        return boost::json::object{{"type", "string"}, {"enum", std::move(names)}};
    } else if constexpr (IsTextChoice<T>::value) {
        boost::json::array names;
        for (const auto& name : T::choices::names) names.push_back(boost::json::string(name));
        return boost::json::object{{"type", "string"}, {"enum", std::move(names)}};
    } else if constexpr (std::is_integral_v<T>) {
        return boost::json::object{{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<T>) {
        return boost::json::object{{"type", "number"}};
    } else if constexpr (IsOptional<T>::value) {
        return boost::json::object{
            {"anyOf", boost::json::array{json_schema<typename T::value_type>(components),
                                         boost::json::object{{"type", "null"}}}}};
    } else if constexpr (IsDefaulted<T>::value) {
        return json_schema<decltype(T::value)>(components);
    } else if constexpr (IsVector<T>::value) {
        return boost::json::object{{"type", "array"}, {"items", json_schema<typename T::value_type>(components)}};
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return boost::json::object{};
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
        return boost::json::object{{"type", "object"}};
    } else if constexpr (kDescribed<T>) {
        const std::string name = record_name<T>();
        if (!components.contains(name)) {
            components[name] = boost::json::object{};  // placeholder stops recursion on self-reference
            boost::json::object properties;
            boost::json::array required;
            const T defaults{};
            boost::mp11::mp_for_each<records::Members<T>>(
                [&](auto member) {
                    using Member = std::remove_cvref_t<decltype(defaults.*member.pointer)>;
                    boost::json::value schema = json_schema<Member>(components);
                    if constexpr (kMayBeMissing<Member>) {
                        schema.as_object()["default"] = to_json(defaults.*member.pointer);
                    } else {
                        required.push_back(boost::json::string(member.name));
                    }
                    properties[member.name] = std::move(schema);
                });
            boost::json::object schema{{"type", "object"}, {"title", name}, {"properties", std::move(properties)}};
            if (!required.empty()) schema["required"] = std::move(required);
            components[name] = std::move(schema);
        }
        return boost::json::object{{"$ref", "#/components/schemas/" + name}};
    } else {
        static_assert(sizeof(T) == 0, "unsupported record member type");
    }
}

// OpenAPI parameters of a query record: one "in": "query" entry per member.
template <class T>
boost::json::array query_parameters(boost::json::object& components) {
    boost::json::array parameters;
    const T defaults{};
    boost::mp11::mp_for_each<records::Members<T>>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(defaults.*member.pointer)>;
        boost::json::value schema = json_schema<Member>(components);
        if constexpr (records::kMayBeMissing<Member>) {
            schema.as_object()["default"] = to_json(defaults.*member.pointer);
        }
        parameters.push_back(boost::json::object{{"name", member.name},
                                                 {"in", "query"},
                                                 {"required", !records::kMayBeMissing<Member>},
                                                 {"schema", std::move(schema)}});
    });
    return parameters;
}

}  // namespace rigd::http
