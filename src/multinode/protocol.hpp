#pragma once
// The wire format of node discovery and the pure rules around it: splitting and joining datagrams, the
// request and report texts, the login-name rule for key copies, and the host list file text. No sockets, no
// tools: everything here is text in, values out, and safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "multinode/records.hpp"

namespace rigd::multinode {

inline constexpr unsigned short kListenPort = 37020;  // every service listens here for requests
inline constexpr unsigned short kScanPort = 44444;    // the master sends from and collects reports here
inline constexpr char kFieldSeparator = '\x03';
inline constexpr std::size_t kMaxDatagramBytes = 4096;  // what either side reads of one datagram
inline constexpr std::size_t kRequestFields = 4;
inline constexpr std::size_t kReportFields = 8;

inline constexpr std::string_view kRebuild = "rebuild";
inline constexpr std::string_view kResetPort = "reset_port";
inline constexpr std::string_view kGetDeviceInfo = "Get_device_info";
inline constexpr std::string_view kUnknownPort = "Unknow port";  // the interface when none carries the address

// The fields of a received datagram. Only its first kMaxDatagramBytes count, as a read of that size hands them
// over. Nothing when there are fewer than `min_fields` fields or a field is not UTF-8 (a cut through a
// character counts as not UTF-8). Fields past `min_fields` are kept.
std::optional<std::vector<std::string>> split_datagram(std::string_view datagram, std::size_t min_fields);

// The datagram of `fields`. Nothing when a field holds the separator or is not UTF-8, or when the whole does
// not fit in kMaxDatagramBytes: such a datagram would be read as something else on the other side.
std::optional<std::string> join_fields(const std::vector<std::string>& fields);

std::optional<std::string> build_request(const DiscoveryRequest& request);
// Nothing for a datagram the listener ignores; fields past the fourth are dropped.
std::optional<DiscoveryRequest> parse_request(std::string_view datagram);

// The JSON text of one telemetry field: non-ASCII escaped, ", " and ": " separators.
std::string report_json_text(const boost::json::value& value);

// The report datagram. Nothing when it cannot travel intact (join_fields); the listener then sends nothing
// rather than a report that the master could only read as broken.
std::optional<std::string> build_report(const NodeReport& report);

// Reading one report on the master: a node record, or why the master stops receiving (fewer than eight
// fields, a field that is not UTF-8, or a telemetry field that is not JSON).
struct ReportReading {
    std::optional<Node> node;
    std::string error;  // set exactly when `node` is not
};
ReportReading parse_report(std::string_view datagram);

// Only such a name may reach ssh-copy-id as the account part of its target: letters, digits, ".", "_" and
// "-", not empty and not starting with "-" (which the tool would take for an option).
bool is_plain_login_name(std::string_view name);

// The number of GPUs a node reported: the items of its GPU array, 0 when it sent anything else.
std::size_t gpu_count(const Node& node);

// The host list file text, one "<host_ip> slots=<GPUs>" line per record in arrival order. Nothing with fewer
// than two records: the file is then left as it is.
std::optional<std::string> host_list_file_text(const std::vector<Node>& nodes);

// The interface names in arrival order, for the training's network-interface list.
std::vector<std::string> interface_names(const std::vector<Node>& nodes);

// Moves the first record whose host_ip is `master_ip` to the front; the others keep their order.
void move_master_to_front(std::vector<Node>& nodes, std::string_view master_ip);

}  // namespace rigd::multinode
