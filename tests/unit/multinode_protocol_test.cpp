/*
 * Tests the text formats that node discovery exchanges over datagrams. Fields are joined with a
 * separator byte and must be valid UTF-8. Only the first kMaxDatagramBytes bytes of a datagram
 * count. split_datagram and join_fields are the base layer: requests are built and parsed as four
 * fields, and node reports as eight, with JSON in the last four. The tests also cover login name
 * checks and the host list built from the nodes that answered. In that list the file keeps arrival
 * order, while the returned list is reordered to put the master first.
 */
#include "multinode/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/records.hpp"
#include "json/json_text.hpp"

namespace rigd::multinode {
namespace {

using Fields = std::vector<std::string>;

// Joins fields with the separator that split_datagram splits at, without the checks join_fields
// makes, so tests can build malformed datagrams.
std::string joined(const Fields& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\x03" : "") + fields[i];
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Datagram splitting

struct SplitCase {
    const char* name;
    std::string datagram;
    std::size_t min_fields;
    std::optional<Fields> expected;
};

TEST(MultinodeDatagram, SplitsAtSeparatorAndRefusesShortOrNonUtf8) {
    // A field as long as the whole read limit, used to push datagrams past it.
    const std::string long_field(kMaxDatagramBytes, 'p');
    // (N - 7) filler bytes plus three separators plus "abc" come to N - 1 bytes, so the final
    // two-byte character straddles the limit at N.
    const std::string cut_char = std::string(kMaxDatagramBytes - 7, 'x') + "\x03\x03\x03" + "abc" + "\xc3\xa9";
    // min_fields is a lower bound: more fields are kept, fewer give nullopt.
    const std::vector<SplitCase> cases = {
        {"four fields", joined({"rebuild", "alice", "10.0.0.1", "pw"}), 4,
         Fields{"rebuild", "alice", "10.0.0.1", "pw"}},
        {"empty fields count", "Get_device_info\x03\x03\x03", 4, Fields{"Get_device_info", "", "", ""}},
        {"extra fields kept", joined({"a", "b", "c", "d", "e"}), 4, Fields{"a", "b", "c", "d", "e"}},
        {"non-ASCII UTF-8 passes", joined({"rebuild", "\xc3\xa9lise", "10.0.0.1", ""}), 4,
         Fields{"rebuild", "\xc3\xa9lise", "10.0.0.1", ""}},
        {"three fields", joined({"rebuild", "alice", "10.0.0.1"}), 4, std::nullopt},
        {"empty datagram", "", 4, std::nullopt},
        {"no separator", "rebuild", 4, std::nullopt},
        {"invalid byte", joined({"rebuild", "al\xff" "ce", "10.0.0.1", ""}), 4, std::nullopt},
        {"overlong form", joined({"rebuild", "alice", "10.0.0.1", "\xc0\xaf"}), 4, std::nullopt},
        {"separator inside a character", "rebuild\x03\xc3\x03\xa9\x03x", 4, std::nullopt},
        {"oversized: only the first 4096 bytes count", joined({"a", "b", "c", long_field}), 4,
         Fields{"a", "b", "c", long_field.substr(0, kMaxDatagramBytes - 6)}},
        {"oversized: cut through a character", cut_char, 4, std::nullopt},
        {"oversized: cut drops the separators", long_field + joined({"", "b", "c", "d"}), 4, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_datagram(c.datagram, c.min_fields), c.expected) << c.name;
    }
}

TEST(MultinodeDatagram, JoinRefusesWhatWouldNotSplitBackTheSame) {
    // An empty middle field is allowed, because it splits back as an empty field.
    EXPECT_EQ(join_fields({"a", "", "c"}), std::optional<std::string>("a\x03\x03" "c"));
    EXPECT_EQ(join_fields({"a", "b\x03" "c"}), std::nullopt);
    EXPECT_EQ(join_fields({"a", "\xff"}), std::nullopt);
    // "a", one separator and N - 2 bytes make exactly N bytes, which is allowed. One more byte
    // exceeds the limit and is refused.
    EXPECT_TRUE(join_fields({"a", std::string(kMaxDatagramBytes - 2, 'x')}).has_value());
    EXPECT_EQ(join_fields({"a", std::string(kMaxDatagramBytes - 1, 'x')}), std::nullopt);
}

TEST(MultinodeDatagram, RequestTravelsIntact) {
    // The password holds a blank and a non-ASCII character, which must come back unchanged.
    const DiscoveryRequest sent{"rebuild", "alice", "192.168.1.10", "p\xc3\xa4ss word"};
    const auto datagram = build_request(sent);
    ASSERT_TRUE(datagram);
    // Fields are written in member order: message, login, address, password.
    EXPECT_EQ(*datagram, "rebuild\x03" "alice\x03" "192.168.1.10\x03p\xc3\xa4ss word");

    const auto received = parse_request(*datagram);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->message, sent.message);
    EXPECT_EQ(received->server_username, sent.server_username);
    EXPECT_EQ(received->server_ip, sent.server_ip);
    EXPECT_EQ(received->server_password, sent.server_password);

    // Three fields are too few to read. A separator inside the password is refused when building,
    // because it could not split back the same.
    EXPECT_FALSE(parse_request("rebuild\x03" "alice\x03" "192.168.1.10"));
    EXPECT_FALSE(build_request({"rebuild", "alice", "192.168.1.10", "pass\x03word"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Report text

NodeReport sample_report() {
    NodeReport report;
    report.username = "alice";
    report.device_name = "rig-01";
    report.address = "192.168.1.20";
    report.interface = "enp5s0";
    // Non-ASCII text in a name, written as JSON escapes in the report but as raw UTF-8 in the node
    // record below.
    report.cpu.cpu_name = "AMD Ryzen\xe2\x84\xa2 9 7950X";  // U+2122
    report.cpu.cpu_loading = 12.5;
    report.cpu.cpu_temperature = 48;
    telemetry::GpuDTO gpu;
    gpu.gpu_name = "NVIDIA GeForce RTX 4090";
    gpu.gpu_loading = 7;
    gpu.vram_used_gb = 1.5;
    gpu.vram_total_gb = 24;
    gpu.vram_usage_percentage = 6.25;
    gpu.gpu_temperature = 41;
    report.gpus = {gpu};
    report.ssd.name = "nvme0n1";
    report.ssd.used_percent = 10.5;
    report.ssd.used_gb = 100.25;
    report.ssd.total_gb = 953.87;
    report.ssd.read_bytes_gb = 1;
    report.ssd.write_bytes_gb = 2;
    report.memory.ram_name = "M378A4G43AB2";
    report.memory.memory_used_percent = 25;
    report.memory.memory_used_gb = 15.5;
    report.memory.memory_total_gb = 62;
    return report;
}

TEST(MultinodeReport, GoldenText) {
    // Whole numbers are written with ".0", JSON uses ", " and ": " spacing, and memory read and
    // write values never set in the sample come out as 0.0. gpu_type appears even though the
    // sample never sets it.
    const std::string expected = joined({
        "alice",
        "rig-01",
        "192.168.1.20",
        "enp5s0",
        R"({"system_type": "CPU", "cpu_name": "AMD Ryzen\u2122 9 7950X", "cpu_loading": 12.5, )"
        R"("cpu_temperature": 48.0})",
        R"([{"system_type": "GPU", "gpu_type": "NVIDIA", "gpu_name": "NVIDIA GeForce RTX 4090", "gpu_loading": 7.0, )"
        R"("vram_used_gb": 1.5, "vram_total_gb": 24.0, "vram_usage_percentage": 6.25, "gpu_temperature": 41.0}])",
        R"({"system_type": "SSD", "name": "nvme0n1", "used_percent": 10.5, "used_gb": 100.25, "total_gb": 953.87, )"
        R"("read_bytes_gb": 1.0, "write_bytes_gb": 2.0})",
        R"({"system_type": "RAM", "ram_name": "M378A4G43AB2", "memory_used_percent": 25.0, "memory_used_gb": 15.5, )"
        R"("memory_total_gb": 62.0, "read_bytes_gb": 0.0, "write_bytes_gb": 0.0})",
    });
    EXPECT_EQ(build_report(sample_report()), std::optional<std::string>(expected));

    NodeReport no_gpu = sample_report();
    no_gpu.gpus.clear();
    const auto text = build_report(no_gpu);
    ASSERT_TRUE(text);
    // With no GPUs, the field between its neighbours is the empty array "[]", not an empty string.
    EXPECT_NE(text->find("\x03[]\x03"), std::string::npos);
}

TEST(MultinodeReport, NotSentWhenItCannotTravelIntact) {
    NodeReport too_many_gpus = sample_report();
    // Forty copies of a GPU object of about 190 bytes make a report far longer than
    // kMaxDatagramBytes, so it is not built.
    too_many_gpus.gpus.assign(40, too_many_gpus.gpus.front());
    EXPECT_FALSE(build_report(too_many_gpus));

    NodeReport separator_in_name = sample_report();
    separator_in_name.device_name = "rig\x03" "01";
    EXPECT_FALSE(build_report(separator_in_name));
}

TEST(MultinodeReport, ReadBackAsNodeRecordInDeclaredOrder) {
    const auto text = build_report(sample_report());
    ASSERT_TRUE(text);
    const ReportReading reading = parse_report(*text);
    ASSERT_TRUE(reading.node) << reading.error;
    EXPECT_TRUE(reading.error.empty());
    // The record renames fields (device_name to deviceName, address to host_ip, interface to port)
    // and drops the report's spacing.
    EXPECT_EQ(json::dump(http::to_json(*reading.node)),
              R"({"username":"alice","deviceName":"rig-01","host_ip":"192.168.1.20","port":"enp5s0",)"
              R"("CPUs":{"system_type":"CPU","cpu_name":"AMD Ryzen™ 9 7950X","cpu_loading":12.5,)"
              R"("cpu_temperature":48.0},)"
              R"("GPUs":[{"system_type":"GPU","gpu_type":"NVIDIA","gpu_name":"NVIDIA GeForce RTX 4090",)"
              R"("gpu_loading":7.0,"vram_used_gb":1.5,"vram_total_gb":24.0,"vram_usage_percentage":6.25,)"
              R"("gpu_temperature":41.0}],)"
              R"("SSD":{"system_type":"SSD","name":"nvme0n1","used_percent":10.5,"used_gb":100.25,)"
              R"("total_gb":953.87,"read_bytes_gb":1.0,"write_bytes_gb":2.0},)"
              R"("memory":{"system_type":"RAM","ram_name":"M378A4G43AB2","memory_used_percent":25.0,)"
              R"("memory_used_gb":15.5,"memory_total_gb":62.0,"read_bytes_gb":0.0,"write_bytes_gb":0.0}})");
}

struct ReadingCase {
    const char* name;
    std::string datagram;
    bool readable;
    const char* error_part;  // a piece of the reason when not readable
};

TEST(MultinodeReport, UnreadableReportEndsTheReceiving) {
    // Eight valid fields; each case replaces one field, adds one or drops one.
    const Fields good = {"bob", "rig-02", "10.0.0.2", "eth0", "{}", "[]", "{}", "{}"};
    auto with = [&](std::size_t index, std::string value) {
        Fields fields = good;
        fields[index] = std::move(value);
        return joined(fields);
    };
    Fields nine = good;
    nine.push_back("extra");
    Fields seven(good.begin(), good.end() - 1);
    const std::vector<ReadingCase> cases = {
        {"eight fields", joined(good), true, ""},
        {"extra field ignored", joined(nine), true, ""},
        {"GPUs not an array is still JSON", with(5, R"({"a": 1})"), true, ""},
        {"seven fields", joined(seven), false, "fewer than 8"},
        {"device name not UTF-8", with(1, "rig\xff"), false, "UTF-8"},
        {"CPU not JSON", with(4, "{"), false, "CPU"},
        {"GPUs not JSON", with(5, "[{]"), false, "GPUs"},
        {"SSD not JSON", with(6, ""), false, "SSD"},
        {"memory not JSON", with(7, "{'a': 1}"), false, "memory"},
        {"memory cut at the read limit", with(7, R"({"ram_name": ")" + std::string(kMaxDatagramBytes, 'x') + "\"}"),
         false, "memory"},
    };
    for (const auto& c : cases) {
        const ReportReading reading = parse_report(c.datagram);
        EXPECT_EQ(reading.node.has_value(), c.readable) << c.name;
        EXPECT_EQ(reading.error.empty(), c.readable) << c.name;
        // For readable cases error_part is empty, and find of an empty string returns 0, so this
        // check passes for them.
        EXPECT_NE(reading.error.find(c.error_part), std::string::npos) << c.name << ": " << reading.error;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Login names

TEST(MultinodeLoginName, OnlyPlainNamesPass) {
    // Letters, digits, dot, underscore and hyphen are accepted, but a hyphen only after the first
    // character ("a-" passes, "-alice" fails). Non-ASCII letters fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"alice", true},
        {"Bob_01", true},
        {"svc.train-user", true},
        {"a-", true},
        {"", false},
        {"-oProxyCommand=touch x", false},
        {"-alice", false},
        {"alice bob", false},
        {"alice;id", false},
        {"alice@evil", false},
        {"a/b", false},
        {"al$ice", false},
        {"alice\n", false},
        {"\xc3\xa9lise", false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_login_name(name), plain) << "'" << name << "'";
}

// ---------------------------------------------------------------------------------------------------------------
// Host list

Node node_with(std::string host_ip, std::string port, std::size_t gpus) {
    // Only the GPUs entry count matters for slots, so each entry is a minimal object.
    Node node;
    node.host_ip = std::move(host_ip);
    node.port = std::move(port);
    boost::json::array list;
    for (std::size_t i = 0; i < gpus; ++i) list.push_back(boost::json::object{{"system_type", "GPU"}});
    node.GPUs = std::move(list);
    return node;
}

std::vector<std::string> host_ips(const std::vector<Node>& nodes) {
    std::vector<std::string> ips;
    for (const Node& node : nodes) ips.push_back(node.host_ip);
    return ips;
}

TEST(MultinodeHostList, ArrivalOrderInFileMasterFirstInList) {
    // Node, master, node: the file keeps arrival order, the returned list leads with the master.
    std::vector<Node> nodes = {node_with("10.0.0.3", "eth0", 4), node_with("10.0.0.1", "enp5s0", 2),
                               node_with("10.0.0.2", "eno1", 4)};
    // Each line is the address and "slots=" with the GPU count, in arrival order and not master
    // first.
    EXPECT_EQ(host_list_file_text(nodes),
              std::optional<std::string>("10.0.0.3 slots=4\n10.0.0.1 slots=2\n10.0.0.2 slots=4\n"));
    EXPECT_EQ(interface_names(nodes), (std::vector<std::string>{"eth0", "enp5s0", "eno1"}));

    // Moving the master keeps the relative order of the others.
    move_master_to_front(nodes, "10.0.0.1");
    EXPECT_EQ(host_ips(nodes), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.2"}));
}

TEST(MultinodeHostList, FileOnlyWithTwoAnswersOrMore) {
    // Fewer than two nodes gives no file text.
    EXPECT_EQ(host_list_file_text({}), std::nullopt);
    EXPECT_EQ(host_list_file_text({node_with("10.0.0.1", "eth0", 2)}), std::nullopt);

    Node odd = node_with("10.0.0.2", "eth0", 0);
    odd.GPUs = boost::json::object{{"a", 1}};
    // A GPUs value that is not an array counts as zero slots.
    EXPECT_EQ(host_list_file_text({node_with("10.0.0.1", "eth0", 0), odd}),
              std::optional<std::string>("10.0.0.1 slots=0\n10.0.0.2 slots=0\n"));
}

TEST(MultinodeHostList, MasterMatchedByWholeAddress) {
    std::vector<Node> nodes = {node_with("10.0.0.10", "a", 1), node_with("10.0.0.2", "b", 1),
                               node_with("10.0.0.1", "c", 1)};
    move_master_to_front(nodes, "10.0.0.1");
    EXPECT_EQ(host_ips(nodes), (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2"}));

    move_master_to_front(nodes, "10.0.0.99");  // master did not answer: order stays
    EXPECT_EQ(host_ips(nodes), (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2"}));
}

}  // namespace
}  // namespace rigd::multinode
