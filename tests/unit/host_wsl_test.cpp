// The WSL check and the CPU-temperature receiver: datagrams on 127.0.0.1, well-formed and not, and the one
// socket that the first checks create.

#include "telemetry/wsl_temperature.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host_test_fixtures.hpp"

namespace rigd::telemetry {
namespace {

using host_test::eventually;
using host_test::FakeTools;
using host_test::FixtureMachine;
using test_support::ScopedEnv;

// Shared by every receiver and WSL check in this file.
constexpr WslMonitorOptions kTestOptions{0, std::chrono::milliseconds(1)};

// The temperature text is spliced in raw, so callers can pass non-numbers. `extra` is inserted
// just before the CPU object closes.
std::string report(const std::string& temperature, const std::string& extra = "") {
    return R"({"cpu": [{"name": "Intel Core i9-14900K", "temperature": )" + temperature +
           R"(, "status": "OK")" + extra + "}]}";
}

TEST(HostWslDatagram, WhatIsTakenAndWhatIsNot) {
    struct Case {
        const char* what;
        std::string datagram;
        std::optional<double> temperature;  // taken
        bool error;                         // otherwise: quietly nothing
    };
    // A report is taken only when the first element of `cpu` is an object with `name`, `status`
    // and a numeric `temperature`. Later CPUs are ignored, so 47.5 wins over 99. A valid object
    // with no `cpu` member gives neither a report nor an error; every other shape gives an error.
    const std::vector<Case> cases = {
        {"a report", report("55.0"), 55.0, false},
        {"an integral temperature", report("61"), 61.0, false},
        {"other members and further CPUs", R"({"gpu": 1, "cpu": [{"status": "OK", "temperature": 47.5, "name": "x",)"
                                           R"( "load": 3}, {"name": "y", "temperature": 99, "status": "OK"}]})",
         47.5, false},
        {"name and status of other kinds", R"({"cpu": [{"name": null, "temperature": 50, "status": 3}]})", 50.0,
         false},
        {"no cpu member", R"({"gpu": [{"temperature": 70}]})", std::nullopt, false},
        {"not JSON", "CPU 55C", std::nullopt, true},
        {"JSON but not an object", "[55.0]", std::nullopt, true},
        {"cpu not an array", R"({"cpu": {"name": "x", "temperature": 50, "status": "OK"}})", std::nullopt, true},
        {"cpu empty", R"({"cpu": []})", std::nullopt, true},
        {"first element not an object", R"({"cpu": [55.0]})", std::nullopt, true},
        {"status missing", R"({"cpu": [{"name": "x", "temperature": 50}]})", std::nullopt, true},
        {"name missing", R"({"cpu": [{"temperature": 50, "status": "OK"}]})", std::nullopt, true},
        {"temperature missing", R"({"cpu": [{"name": "x", "status": "OK"}]})", std::nullopt, true},
        {"temperature as text", report("\"55\""), std::nullopt, true},
        {"temperature null", report("null"), std::nullopt, true},
        {"bad UTF-8", "{\"cpu\": [{\"name\": \"\xff\xfe\", \"temperature\": 50, \"status\": \"OK\"}]}", std::nullopt,
         true},
        {"trailing text", report("55.0") + " and more", std::nullopt, true},
        {"empty", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const ParsedDatagram parsed = parse_cpu_temperature_datagram(c.datagram);
        // Report and error are checked independently, which also proves that a well-formed report
        // carries no error.
        EXPECT_EQ(parsed.report.has_value(), c.temperature.has_value()) << c.what;
        if (parsed.report && c.temperature) {
            EXPECT_EQ(parsed.report->temperature, *c.temperature) << c.what;
        }
        EXPECT_EQ(parsed.error.has_value(), c.error) << c.what;
    }
    // A name or status that is not a string is kept as its JSON text, here `null` and `3`.
    const auto shown = parse_cpu_temperature_datagram(R"({"cpu": [{"name": null, "temperature": 50, "status": 3}]})");
    ASSERT_TRUE(shown.report);
    EXPECT_EQ(shown.report->name, "null");
    EXPECT_EQ(shown.report->status, "3");
}

class HostWslReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        // `open` and `bind` answer false on success. After the bind, the receiver has a nonzero
        // local port to send to.
        ASSERT_FALSE(receiver.open());
        ASSERT_FALSE(receiver.bind("127.0.0.1"));
        receiver.start();
        ASSERT_NE(receiver.local_port(), 0);
    }

    // Sends one datagram and waits until the receiver has dealt with it.
    void deliver(const std::string& datagram) {
        // Waiting for the handled-datagram counter to pass its earlier value, rather than
        // sleeping, ties each check to this datagram's own handling.
        const auto before = receiver.datagrams_handled();
        socket.send_to(boost::asio::buffer(datagram),
                       boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                      receiver.local_port()));
        ASSERT_TRUE(eventually([&] { return receiver.datagrams_handled() > before; })) << datagram.substr(0, 80);
    }

    // Declared before `receiver`, which is given it at construction; the receiver stores each
    // accepted temperature there.
    std::atomic<double> temperature{0.0};
    CpuTemperatureReceiver receiver{temperature, kTestOptions};
    boost::asio::io_context io;
    // An unbound sending socket; the first `send_to` gives it a source port.
    boost::asio::ip::udp::socket socket{io, boost::asio::ip::udp::v4()};
};

TEST_F(HostWslReceiver, MalformedDatagramsChangeNothingAndNeverStopIt) {
    deliver(report("40.5"));
    EXPECT_EQ(temperature.load(), 40.5);

    // The 3000-byte pad makes the datagram longer than the receiver reads, so what arrives is a
    // truncated report.
    std::string oversized = report("99", R"(, "pad": ")" + std::string(3000, 'x') + "\"");
    std::string bad_utf8 = report("98");
    // Replaces the CPU name with bytes that are not valid UTF-8, while the JSON around them stays
    // intact.
    bad_utf8.replace(bad_utf8.find("Intel"), 5, "\xc3\x28\xa0\xa1\xff");
    const std::vector<std::string> malformed = {
        "not json at all",
        "[1, 2, 3]",
        R"({"cpu": []})",
        R"({"cpu": "hot"})",
        R"({"cpu": [{"name": "x", "temperature": 97}]})",
        report("\"96\""),
        bad_utf8,
        oversized,
        std::string("\0\0\0", 3),
        "",
        R"({"something": "else"})",
    };
    // Each malformed datagram is still counted as handled, and the last good temperature stays in
    // place.
    for (const auto& datagram : malformed) {
        deliver(datagram);
        EXPECT_EQ(temperature.load(), 40.5) << datagram.substr(0, 80);
    }

    // A valid report after all the malformed ones shows that the receiver kept running.
    deliver(report("61"));
    EXPECT_EQ(temperature.load(), 61.0);
}

TEST_F(HostWslReceiver, ReadsDatagramsUpTo2048Bytes) {
    std::string full = report("42.25");
    // Trailing blanks are still valid JSON, so the report is padded to exactly `kMaxReportBytes`,
    // 2048 bytes.
    full.append(kMaxReportBytes - full.size(), ' ');  // JSON may end in blanks
    ASSERT_EQ(full.size(), 2048u);
    deliver(full);
    EXPECT_EQ(temperature.load(), 42.25);

    // One byte more and the socket cuts off the closing brace: what remains is not JSON.
    std::string longer = report("43");
    // The closing brace is moved to byte 2049, which the receiver never reads. The rest fails to
    // parse, so 42.25 stays.
    longer.pop_back();
    longer.append(kMaxReportBytes - longer.size(), ' ');
    longer += '}';
    ASSERT_EQ(longer.size(), 2049u);
    deliver(longer);
    EXPECT_EQ(temperature.load(), 42.25);
}

TEST_F(HostWslReceiver, StopsForTests) {
    deliver(report("50"));
    receiver.stop();
    EXPECT_FALSE(receiver.receiving());
    // After `stop`, the local port reads 0.
    EXPECT_EQ(receiver.local_port(), 0);  // the socket is closed
}

TEST(HostWslCheck, KernelReleaseSaysMicrosoft) {
    EXPECT_TRUE(kernel_release_is_wsl("5.15.153.1-microsoft-standard-WSL2"));
    EXPECT_TRUE(kernel_release_is_wsl("4.4.0-19041-Microsoft"));
    // Only the word microsoft, in any case, marks a kernel release as WSL. A release with only WSL
    // in it is not enough here, though `kernel_version_is_wsl` accepts one.
    EXPECT_FALSE(kernel_release_is_wsl("6.6.36-custom-WSL"));  // unlike the memory reading's test
    EXPECT_FALSE(kernel_release_is_wsl("6.8.0-45-generic"));
}

TEST(HostWslCheck, NotWslStartsNothing) {
    FakeTools tools;
    FixtureMachine machine;
    SystemDTOState state;
    EXPECT_FALSE(is_wsl(machine.paths, state, kTestOptions));
    EXPECT_FALSE(state.listener);
    // Outside WSL, no listener is created and hostname is never run.
    EXPECT_EQ(tools.calls_of("hostname"), 0u);
}

TEST(HostWslCheck, FirstCheckBindsTheFirstAddressAndLaterChecksReuseIt) {
    FakeTools tools;
    FixtureMachine machine;
    machine.make_wsl();
    SystemDTOState state;
    EXPECT_TRUE(is_wsl(machine.paths, state, kTestOptions));
    const auto listener = state.listener;
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->receiving());
    EXPECT_TRUE(is_wsl(machine.paths, state, kTestOptions));
    EXPECT_EQ(state.listener, listener);
    // The first check runs `hostname -I` exactly once and starts a listener. The second check
    // reuses the same listener object without running any tool.
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{{host_test::fakes_dir() + "/hostname", "-I"}}));
}

TEST(HostWslCheck, FailedBindAnswersFalseOnceAndKeepsTheSocket) {
    // In each scenario hostname gives no address the receiver can bind. The first check answers
    // false but keeps the unbound listener in the state, and later checks answer true without
    // running hostname again.
    for (const char* scenario : {"not_local", "empty", "fail"}) {
        FakeTools tools;
        ScopedEnv env("RIGD_FAKE_HOSTNAME", scenario);
        FixtureMachine machine;
        machine.make_wsl();
        SystemDTOState state;
        EXPECT_FALSE(is_wsl(machine.paths, state, kTestOptions)) << scenario;
        ASSERT_TRUE(state.listener) << scenario;
        EXPECT_FALSE(state.listener->receiving()) << scenario;
        EXPECT_TRUE(is_wsl(machine.paths, state, kTestOptions)) << scenario;
        EXPECT_EQ(tools.calls_of("hostname"), 1u) << scenario;
    }
}

TEST(HostWslCheck, SimultaneousFirstChecksCreateOneSocket) {
    FakeTools tools;
    FixtureMachine machine;
    machine.make_wsl();
    SystemDTOState state;
    std::vector<std::thread> threads;
    std::atomic<int> answered_true{0};
    // Eight threads race on the first check; all of them must see WSL, while hostname runs only
    // once.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (is_wsl(machine.paths, state, kTestOptions)) ++answered_true;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered_true.load(), 8);
    EXPECT_EQ(tools.calls_of("hostname"), 1u);
}

}  // namespace
}  // namespace rigd::telemetry
