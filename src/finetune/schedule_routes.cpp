#include "finetune/schedule_routes.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <vector>

#include "finetune/schedule_records.hpp"
#include "finetune/scheduler.hpp"
#include "json/json_parse.hpp"
#include "service/services.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The node list exactly as the client sent it (the body has already passed validation).
std::vector<bj::value> multinode_info_as_sent(const std::string& body) {
    boost::system::error_code ec;
    const bj::value parsed = rigd::json::parse(body, ec);
    const bj::value* nodes = !ec && parsed.is_object() ? parsed.get_object().if_contains("multinode_info") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) return {};
    return {nodes->get_array().begin(), nodes->get_array().end()};
}

struct ScheduleMessage {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(ScheduleMessage, (), (message))

}  // namespace

void register_schedule_routes(http::RouteGroup& group, service::Services& services) {
    const fs::path file = schedule_file_path(services.settings);
    // A schedule file that cannot be read or written fails the route as any unexpected error does.
    const bj::object internal_error{{"type", "string"}, {"const", "Internal Server Error"}};

    group.post("/finetune_schedule", http::blocking_handler(services.workers, [file](http::Request& request) {
        const auto& body = request.body_as<FinetuneScheduleDTO>();
        set_schedule(file, make_schedule_record(body, multinode_info_as_sent(request.body)));
        return http::Response::json(bj::object{{"message", "Finetune schedule has been set successfully"}});
    }))
        .body<FinetuneScheduleDTO>()
        .answers<ScheduleMessage>(200)
        .answers(500, "text/plain", internal_error)
        .describe("Book a fine-tuning run for a one-time or daily time window");

    // An unreadable file is an ordinary failure of the route: a 500.
    group.get("/schedule_parameter", http::blocking_handler(services.workers, [file](http::Request&) {
        return http::Response::json(read_schedule_file(file));
    }))
        .answers_any_of<ScheduleFile, LMMScheduleFile>(200)
        .answers(500, "text/plain", internal_error)
        .describe("The fine-tuning schedule as it stands");
}

}  // namespace rigd::finetune
