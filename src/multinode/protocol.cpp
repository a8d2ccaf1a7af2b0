/*
 * Encodes and decodes the discovery datagrams. Fields are joined by a single separator byte and
 * each is checked as UTF-8. A request has four text fields, and a report has four text fields plus
 * four JSON telemetry texts. The remaining functions turn received node records into the host list
 * text, the interface list and an order with the master first.
 */
#include "multinode/protocol.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "http/records.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::multinode {

std::optional<std::vector<std::string>> split_datagram(std::string_view datagram, std::size_t min_fields) {
    datagram = datagram.substr(0, kMaxDatagramBytes);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = datagram.find(kFieldSeparator, start);
        // The last field runs to the end: "a<sep>b" gives two fields, a trailing separator adds an
        // empty field, and an empty datagram is one empty field.
        const std::string_view field = datagram.substr(start, end == std::string_view::npos ? end : end - start);
        if (!is_valid_utf8(field)) return std::nullopt;
        fields.emplace_back(field);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (fields.size() < min_fields) return std::nullopt;
    return fields;
}

std::optional<std::string> join_fields(const std::vector<std::string>& fields) {
    std::string datagram;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].find(kFieldSeparator) != std::string::npos || !is_valid_utf8(fields[i])) return std::nullopt;
        if (i > 0) datagram += kFieldSeparator;
        datagram += fields[i];
    }
    // The size is checked on the joined text, separators included.
    if (datagram.size() > kMaxDatagramBytes) return std::nullopt;
    return datagram;
}

std::optional<std::string> build_request(const DiscoveryRequest& request) {
    return join_fields({request.message, request.server_username, request.server_ip, request.server_password});
}

std::optional<DiscoveryRequest> parse_request(std::string_view datagram) {
    auto fields = split_datagram(datagram, kRequestFields);
    if (!fields) return std::nullopt;
    auto& f = *fields;
    // The positions follow build_request: message, user name, master address, password.
    return DiscoveryRequest{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])};
}

std::string report_json_text(const boost::json::value& value) {
    return json::dump(value, json::TextForm::python_default());
}

std::optional<std::string> build_report(const NodeReport& report) {
    return join_fields({report.username, report.device_name, report.address, report.interface,
                        report_json_text(http::to_json(report.cpu)), report_json_text(http::to_json(report.gpus)),
                        report_json_text(http::to_json(report.ssd)), report_json_text(http::to_json(report.memory))});
}

ReportReading parse_report(std::string_view datagram) {
    auto fields = split_datagram(datagram, kReportFields);
    if (!fields) return {std::nullopt, "malformed report: fewer than 8 fields or a field that is not UTF-8"};
    auto& f = *fields;

    static constexpr std::array<std::string_view, 4> kTelemetryNames{"CPU", "GPUs", "SSD", "memory"};
    std::array<boost::json::value, 4> telemetry;
    // Fields 4 to 7 are the telemetry texts in the order build_report writes them; the first one
    // that fails to parse is named in the error.
    for (std::size_t i = 0; i < telemetry.size(); ++i) {
        boost::system::error_code ec;
        telemetry[i] = json::parse(f[4 + i], ec);
        if (ec) {
            return {std::nullopt, "report field " + std::string(kTelemetryNames[i]) + " is not JSON: " + ec.message()};
        }
    }
    // Fields 0 to 3 keep build_report's order: user name, device name, address, interface.
    return {Node{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(telemetry[0]),
                 std::move(telemetry[1]), std::move(telemetry[2]), std::move(telemetry[3])},
            {}};
}

bool is_plain_login_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::size_t gpu_count(const Node& node) {
    const auto* gpus = node.GPUs.if_array();
    // A GPUs value that is an object, null or anything other than an array counts as 0.
    return gpus ? gpus->size() : 0;
}

std::optional<std::string> host_list_file_text(const std::vector<Node>& nodes) {
    if (nodes.size() < 2) return std::nullopt;
    std::string text;
    // Two nodes A and B with 2 and 0 GPUs give "A slots=2\nB slots=0\n".
    for (const Node& node : nodes) text += node.host_ip + " slots=" + std::to_string(gpu_count(node)) + "\n";
    return text;
}

std::vector<std::string> interface_names(const std::vector<Node>& nodes) {
    std::vector<std::string> names;
    names.reserve(nodes.size());
    for (const Node& node : nodes) names.push_back(node.port);
    return names;
}

void move_master_to_front(std::vector<Node>& nodes, std::string_view master_ip) {
    // Exact match: a containment test would take 192.168.1.10 for the master at 192.168.1.1.
    const auto master = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.host_ip == master_ip; });
    // Rotating [begin, master+1) puts the master first and moves the ones before it back by one,
    // so [A, B, M, C] becomes [M, A, B, C].
    if (master != nodes.end()) std::rotate(nodes.begin(), master, master + 1);
}

}  // namespace rigd::multinode
