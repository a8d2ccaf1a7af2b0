// Node discovery's datagram readers (src/multinode/protocol.*): the listener's reading of a request and the
// master's reading of a report, and what the master builds from the nodes it read.
//
// Input: one received datagram, any bytes.
//
// Properties: the fields of a datagram join back into the part of it that counts; a request of exactly four
// fields is rebuilt as received; a report reading gives a node or an error, never both; a node's telemetry
// written as report text is ASCII and, when its numbers are finite, reads back equal.

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "http/records.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"
#include "multinode/protocol.hpp"

namespace {

using rigd::fuzz::check;
namespace mn = rigd::multinode;

bool all_finite(const boost::json::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (const auto* array = value.if_array()) {
        for (const auto& item : *array) {
            if (!all_finite(item)) return false;
        }
    }
    if (const auto* object = value.if_object()) {
        for (const auto& member : *object) {
            if (!all_finite(member.value())) return false;
        }
    }
    return true;
}

void check_report_text(const boost::json::value& value) {
    const std::string text = mn::report_json_text(value);
    for (const char c : text) check(static_cast<unsigned char>(c) < 0x80, "report text is ASCII");
    if (!all_finite(value)) return;
    boost::system::error_code ec;
    check(rigd::json::parse(text, ec) == value && !ec, "report text reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram = rigd::fuzz::as_text(data, size);
    const std::string_view counted = datagram.substr(0, mn::kMaxDatagramBytes);

    const auto fields = mn::split_datagram(datagram, 0);
    if (fields) check(mn::join_fields(*fields) == std::string(counted), "fields join back into the datagram");

    const auto request = mn::parse_request(datagram);
    check(request.has_value() == (fields && fields->size() >= mn::kRequestFields), "a request has four fields");
    if (request && fields->size() == mn::kRequestFields) {
        check(mn::build_request(*request) == std::string(counted), "a request is rebuilt as received");
    }
    if (request) mn::is_plain_login_name(request->server_username);

    const mn::ReportReading reading = mn::parse_report(datagram);
    check(reading.node.has_value() != !reading.error.empty(), "a report gives a node or an error");
    if (!reading.node) return 0;
    const mn::Node& node = *reading.node;
    for (const auto* value : {&node.CPUs, &node.GPUs, &node.SSD, &node.memory}) check_report_text(*value);

    std::vector<mn::Node> nodes{node, mn::Node{}, node};
    mn::move_master_to_front(nodes, node.host_ip);
    check(nodes.front().host_ip == node.host_ip, "the master comes first");
    mn::host_list_file_text(nodes);
    mn::interface_names(nodes);
    check(rigd::is_valid_utf8(rigd::json::dump(rigd::http::to_json(nodes))), "the node list is written as UTF-8");
    return 0;
}
