// Record validation of request bodies and query parameters (rigd::http::parse_body_record / parse_query_record)
// over the fine-tuning start and schedule records, and the 422 detail written from the field errors.
//
// Input: the first byte chooses the case by its value modulo 4 (seeds use the digits): 0 the start body,
// 1 the schedule body, 2 the start record from a query, 3 the schedule record from a query. A body is the rest
// as sent; a query is the rest split at "&" and then at the first "=", already decoded as the server hands
// parameters over (so it may hold any bytes).
//
// Properties: every error is located under "body" or "query"; the 422 detail is written as valid UTF-8; a body
// that validates gives a record whose own JSON form validates again as the same record.

#include "finetune/records.hpp"

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "finetune/schedule_records.hpp"
#include "fuzz_support.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"

namespace {

using rigd::fuzz::check;

void check_errors(const rigd::http::FieldErrors& errors, std::string_view root) {
    for (const auto& error : errors) {
        check(!error.loc.empty() && error.loc.front() == boost::json::value(root), "an error lies under its root");
    }
    const std::string detail = rigd::json::dump(boost::json::object{{"detail", rigd::http::validation_detail(errors)}});
    check(rigd::is_valid_utf8(detail), "the 422 detail is valid UTF-8");
}

template <class T>
void check_body(std::string_view body) {
    rigd::http::FieldErrors errors;
    const T record = rigd::http::parse_body_record<T>(body, errors);
    check_errors(errors, "body");
    if (!errors.empty()) return;

    const boost::json::value form = rigd::http::to_json(record);
    rigd::http::FieldErrors again;
    const T reread = rigd::http::parse_body_record<T>(boost::json::serialize(form), again);
    check(again.empty(), "a record's own JSON form validates");
    check(rigd::http::to_json(reread) == form, "a record's own JSON form reads back as the same record");
}

template <class T>
void check_query(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> params;
    while (!text.empty()) {
        std::string_view value = rigd::fuzz::take_until(text, '&');
        const std::string_view name = rigd::fuzz::take_until(value, '=');
        params.emplace_back(name, value);
    }
    rigd::http::FieldErrors errors;
    rigd::http::parse_query_record<T>(params, errors);
    check_errors(errors, "query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = rigd::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check_body<rigd::finetune::FinetuneConfigDTO>(rest);
            break;
        case 1:
            check_body<rigd::finetune::FinetuneScheduleDTO>(rest);
            break;
        case 2:
            check_query<rigd::finetune::FinetuneConfigDTO>(rest);
            break;
        default:
            check_query<rigd::finetune::FinetuneScheduleDTO>(rest);
            break;
    }
    return 0;
}
