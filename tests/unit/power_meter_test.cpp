/*
 * Tests the power meter client against scripted USB transports and against the machine's own USB.
 * decode_power_reply turns a reply into a PowerReading, PowerMeterSettings reads the vendor and
 * product ids from an INI file, and PowerMeter::get_power_watt opens the device, claims interface
 * 0, drains stale replies, writes a request, reads the answer and releases and closes the device.
 * ScriptedUsb records each call as text so a test can check the order of steps, the retries and
 * pauses after time-outs, and what is printed and thrown on each failure. A final concurrency test
 * checks that readings from several threads never have the device open at once.
 */
#include "telemetry/power_meter.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.hpp"
#include "json/json_text.hpp"

namespace rigd::telemetry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply of `length` bytes whose bytes 22..25 are the given ones.
Bytes reply_with(std::uint8_t b22, std::uint8_t b23, std::uint8_t b24, std::uint8_t b25, std::size_t length = 26) {
    // Every byte outside 22..25 is 0xEE; 26 bytes is the shortest length the decoder accepts.
    Bytes reply(length, 0xEE);
    reply[22] = b22;
    reply[23] = b23;
    reply[24] = b24;
    reply[25] = b25;
    return reply;
}

// ---- reply decoding ----

struct DecodeCase {
    std::string name;
    Bytes reply;
    PowerReading expected;
};

TEST(PowerReplyDecoding, ReadsCounterAndDrawFromBytes22To25) {
    // Bytes 22..23 are the counter, big-endian, and the draw is 1600 minus bytes 24..25: 0x002A
    // gives 42, and 0x0258 = 600 gives 1600 - 600 = 1000; 0x07D0 = 2000 gives -400. Fewer than 26
    // bytes gives zeros and no counter.
    const std::vector<DecodeCase> cases = {
        {"example", reply_with(0x00, 0x2A, 0x02, 0x58), {1000, 0, 42}},
        {"full capacity left gives no draw", reply_with(0x01, 0x00, 0x06, 0x40), {0, 0, 256}},
        {"above capacity passes a negative draw", reply_with(0x00, 0x00, 0x07, 0xD0), {-400, 0, 0}},
        {"largest values", reply_with(0xFF, 0xFF, 0xFF, 0xFF), {1600 - 65535, 0, 65535}},
        {"longest reply", reply_with(0x12, 0x34, 0x00, 0x00, 256), {1600, 0, 0x1234}},
        {"one byte short", Bytes(25, 0x01), {0, 0, std::nullopt}},
        {"empty", Bytes{}, {0, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_power_reply(c.reply), c.expected);
    }
}

TEST(PowerReading, JsonHasTheCounterOnlyAfterAReading) {
    // The accumulated counter key appears only when the reading holds a counter.
    EXPECT_EQ(json::dump(PowerReading{}.to_json()), R"({"power_consumption":0,"remaining_power":0})");
    EXPECT_EQ(json::dump(PowerReading{1000, 0, 42}.to_json()),
              R"({"power_consumption":1000,"remaining_power":0,"accumulated_power_consumption":42})");
}

// ---- settings ----

TEST(PowerMeterSettings, ReadsHexadecimalIdentifiers) {
    struct Case {
        std::string text;
        std::uint16_t vendor_id;
        std::uint16_t product_id;
    };
    // Values a missing section or key leaves in place.
    const std::uint16_t vendor = PowerMeterSettings::kDefaultVendorId;
    const std::uint16_t product = PowerMeterSettings::kDefaultProductId;
    // Keys match regardless of case, values are read as hexadecimal with or without "0x" (5750
    // gives 0x5750), and leading zeros are allowed as long as the value fits 16 bits.
    const std::vector<Case> cases = {
        {"", vendor, product},
        {"[api]\nport = 8080\n", vendor, product},
        {"[power_meter]\n", vendor, product},
        {"[power_meter]\nvendor_id = 0x1a2B\nproduct_id = 0XFFFF\n", 0x1a2b, 0xffff},
        {"[power_meter]\nproduct_id = 0x0001\n", vendor, 0x0001},
        {"[power_meter]\nvendor_id = 0x0483\n", 0x0483, product},
        {"[power_meter]\nVENDOR_ID = 5750\nproduct_id = 0x00000abc\n", 0x5750, 0x0abc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PowerMeterSettings settings = PowerMeterSettings::from_settings(IniFile::parse(c.text));
        EXPECT_EQ(settings.vendor_id, c.vendor_id);
        EXPECT_EQ(settings.product_id, c.product_id);
    }
}

TEST(PowerMeterSettings, MalformedIdentifierNamesKeyFileAndValue) {
    // An empty value, a bare prefix, more than 16 bits, a sign, inner spaces, non-hex digits and
    // words are all refused.
    for (const std::string value : {"0x", "", "0x10000", "-0x1", "0x12 34", "0xg1", "meter", "+0x12"}) {
        SCOPED_TRACE(value);
        const IniFile ini =
            IniFile::parse("[power_meter]\nvendor_id = 0x1234\nproduct_id = " + value + "\n", "local.ini");
        try {
            PowerMeterSettings::from_settings(ini);
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            // The message names the key, the section, the file passed to the parser and the value
            // as written.
            EXPECT_EQ(std::string(e.what()),
                      "Setting 'product_id' in section [power_meter] of local.ini must be a 16-bit hexadecimal USB "
                      "identifier such as 0x1234, found '" + value + "'");
        }
    }
}

// ---- readings through a scripted transport ----

// Records every call as text, answers from per-operation results and scripted reads. Reads with the drain's
// 100 ms time-out come from `drain_reads`, the others from `reads`; an exhausted script times out.
class ScriptedUsb : public UsbTransport {
public:
    struct Read {
        // A non-negative result is a byte count that hand_back caps at both the data size and the
        // buffer size.
        int result;  // bytes to hand back (taken from `data`) or a libusb error
        Bytes data;
    };
    // A read that hands back all of the given bytes.
    static Read data(Bytes bytes) { return {static_cast<int>(bytes.size()), std::move(bytes)}; }
    // A read that fails with the given libusb code and no data.
    static Read error(int code) { return {code, {}}; }

    std::vector<std::string> calls;
    std::map<std::string, int> results;  // by operation name; 0 when absent
    // 1 opens the device, 0 acts as if no meter is present, and a negative value is a libusb
    // error.
    int open_result = 1;
    // 1 reports an active kernel driver, so the meter is expected to detach it.
    int kernel_driver = 1;
    std::deque<Read> drain_reads;
    std::deque<Read> reads;
    std::optional<Read> endless_drain;  // when set, every drain read answers this
    Bytes written;
    std::vector<long> pauses_ms;

    int open(std::uint16_t vendor_id, std::uint16_t product_id) override {
        // Ids are written in decimal: 0x1234 and 0x5678 appear as 4660:22136.
        calls.push_back("open " + std::to_string(vendor_id) + ":" + std::to_string(product_id));
        return open_result;
    }
    // The scripted kernel_driver value answers unless a result for the operation overrides it.
    int kernel_driver_active(int i) override { return record("kernel_driver_active", i, kernel_driver); }
    int detach_kernel_driver(int i) override { return record("detach_kernel_driver", i); }
    int claim_interface(int i) override { return record("claim_interface", i); }
    int release_interface(int i) override { return record("release_interface", i); }
    int select_first_configuration() override {
        calls.push_back("select_first_configuration");
        return result_of("select_first_configuration");
    }
    int find_endpoint(int interface_number, int alternate_setting, std::uint8_t address) override {
        // The address is part of the key, so a test can fail only "find_endpoint 129" or only
        // "find_endpoint 2".
        const std::string name = "find_endpoint " + std::to_string(address);
        calls.push_back(name + " on " + std::to_string(interface_number) + "." + std::to_string(alternate_setting));
        return result_of(name);
    }
    int write(std::uint8_t endpoint, std::span<const std::uint8_t> data, unsigned timeout_ms) override {
        calls.push_back("write " + std::to_string(endpoint) + " " + std::to_string(data.size()) + " bytes " +
                        std::to_string(timeout_ms) + " ms");
        // Only the last write is kept.
        written.assign(data.begin(), data.end());
        const int rc = result_of("write");
        // A write either fails with the scripted code or sends every byte.
        return rc < 0 ? rc : static_cast<int>(data.size());
    }
    int read(std::uint8_t endpoint, std::span<std::uint8_t> buffer, unsigned timeout_ms) override {
        calls.push_back("read " + std::to_string(endpoint) + " " + std::to_string(buffer.size()) + " bytes " +
                        std::to_string(timeout_ms) + " ms");
        // Reads are told apart only by time-out: 100 ms marks a drain read, any other a reading.
        const bool drain = timeout_ms == 100;
        if (drain && endless_drain) return hand_back(*endless_drain, buffer);
        auto& script = drain ? drain_reads : reads;
        // An empty script acts like a silent device.
        if (script.empty()) return LIBUSB_ERROR_TIMEOUT;
        const Read next = script.front();
        script.pop_front();
        return hand_back(next, buffer);
    }
    void close() override { calls.push_back("close"); }
    void pause(std::chrono::milliseconds duration) override {
        calls.push_back("pause " + std::to_string(duration.count()) + " ms");
        // Pauses are recorded, not slept, so retry tests run at once.
        pauses_ms.push_back(duration.count());
    }

private:
    int result_of(const std::string& name) const {
        const auto it = results.find(name);
        return it == results.end() ? 0 : it->second;
    }
    // Answers the scripted result for the operation, or `success` when none is set.
    int record(const std::string& name, int interface_number, int success = 0) {
        calls.push_back(name + " " + std::to_string(interface_number));
        const auto it = results.find(name);
        return it == results.end() ? success : it->second;
    }
    // Errors pass through; data is cut to the buffer, so a long script entry never overruns it.
    static int hand_back(const Read& r, std::span<std::uint8_t> buffer) {
        if (r.result < 0) return r.result;
        const std::size_t n = std::min(r.data.size(), buffer.size());
        std::copy_n(r.data.begin(), n, buffer.begin());
        return static_cast<int>(n);
    }
};

class PowerMeterReading : public testing::Test {
protected:
    PowerMeterReading() {
        auto transport = std::make_unique<ScriptedUsb>();
        // Non-owning: the meter owns the transport, so this pointer is valid only while meter_
        // lives.
        usb_ = transport.get();
        meter_ = std::make_unique<PowerMeter>(PowerMeterSettings{0x1234, 0x5678}, std::move(transport));
    }

    // The reading and everything it printed on standard output.
    std::pair<PowerReading, std::string> read_meter() {
        // Captures standard output so tests can compare the retry and error lines the meter
        // prints.
        testing::internal::CaptureStdout();
        PowerReading reading;
        try {
            reading = meter_->get_power_watt();
        } catch (...) {
            // Ends the capture before the exception leaves, so standard output is restored and the
            // next capture can begin.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return {reading, testing::internal::GetCapturedStdout()};
    }

    // The message of the PowerMeterError a reading throws.
    std::string failure() {
        try {
            read_meter();
        } catch (const PowerMeterError& e) {
            return e.what();
        }
        // Returned when the reading did not throw, so a test that expects a message fails with a
        // readable value.
        return "no failure";
    }

    ScriptedUsb* usb_;
    std::unique_ptr<PowerMeter> meter_;
};

TEST_F(PowerMeterReading, WithoutMeterGivesZeroMapAndTouchesNothing) {
    // With no meter, the reading is all zeros, prints nothing and neither claims nor closes
    // anything.
    usb_->open_result = 0;
    const auto [reading, out] = read_meter();
    EXPECT_EQ(json::dump(reading.to_json()), R"({"power_consumption":0,"remaining_power":0})");
    EXPECT_EQ(out, "");
    EXPECT_EQ(usb_->calls, std::vector<std::string>{"open 4660:22136"});
}

TEST_F(PowerMeterReading, ClaimsDrainsAsksAndReleasesInOrder) {
    // Two stale replies wait in the drain, and a third drain read times out and ends it.
    usb_->drain_reads = {ScriptedUsb::data(reply_with(0, 7, 0, 7)), ScriptedUsb::data(Bytes(64, 1))};
    usb_->reads = {ScriptedUsb::data(reply_with(0x00, 0x2A, 0x02, 0x58, 64))};
    const auto [reading, out] = read_meter();

    // Bytes 0x002A and 0x0258 give counter 42 and draw 1000; the drained replies would have given
    // other values.
    EXPECT_EQ(reading, (PowerReading{1000, 0, 42}));  // the stale replies are not taken for the answer
    EXPECT_EQ(out, "");
    // Detach comes before claim because a kernel driver is active; both endpoints are looked up on
    // interface 0, setting 0: 129 is 0x81 and 2 is 0x02. Drain reads ask for 64 bytes with 100 ms,
    // the request write and the reading use 5000 ms, and the reading reads up to 256 bytes.
    const std::vector<std::string> expected = {
        "open 4660:22136",
        "kernel_driver_active 0",
        "detach_kernel_driver 0",
        "claim_interface 0",
        "select_first_configuration",
        "find_endpoint 129 on 0.0",
        "find_endpoint 2 on 0.0",
        "read 129 64 bytes 100 ms",
        "read 129 64 bytes 100 ms",
        "read 129 64 bytes 100 ms",  // times out: the drain ends
        "write 2 6144 bytes 5000 ms",
        "pause 100 ms",
        "read 129 256 bytes 5000 ms",
        "release_interface 0",
        "close",
    };
    EXPECT_EQ(usb_->calls, expected);

    // The request is 6144 bytes, all zero except the first two.
    Bytes request(6144, 0x00);
    request[0] = 0x99;
    request[1] = 0xAC;
    EXPECT_EQ(usb_->written, request);
}

TEST_F(PowerMeterReading, ClaimsInterfaceAlsoWithoutKernelDriver) {
    // No active driver, or a platform that cannot tell, both go straight to claiming without a
    // detach.
    for (const int active : {0, static_cast<int>(LIBUSB_ERROR_NOT_SUPPORTED)}) {
        SCOPED_TRACE(active);
        usb_->calls.clear();
        usb_->kernel_driver = active;
        usb_->reads = {ScriptedUsb::data(reply_with(0, 1, 0, 0))};
        EXPECT_EQ(read_meter().first, (PowerReading{1600, 0, 1}));
        // Elements 1 and 2 follow the open call.
        EXPECT_EQ(std::vector<std::string>(usb_->calls.begin() + 1, usb_->calls.begin() + 3),
                  (std::vector<std::string>{"kernel_driver_active 0", "claim_interface 0"}));
    }
}

TEST_F(PowerMeterReading, MeterThatNeverStopsSendingStillGetsTheRequest) {
    // Every drain read returns data, so only a bound on the drain lets the request be sent.
    usb_->endless_drain = ScriptedUsb::data(Bytes(64, 3));
    usb_->reads = {ScriptedUsb::data(reply_with(0, 0, 0x02, 0x58))};
    // 0x0258 gives draw 1000 and bytes 22..23 give counter 0.
    EXPECT_EQ(read_meter().first, (PowerReading{1000, 0, 0}));
    EXPECT_EQ(usb_->written.size(), 6144u);
}

struct ReadCase {
    std::string name;
    std::vector<ScriptedUsb::Read> reads;
    PowerReading expected;
    std::string printed;
    // Number of 5000 ms reading reads, drain reads excluded.
    int read_count;
    // Pauses in the order the meter asked for them.
    std::vector<long> pauses_ms;
};

TEST_F(PowerMeterReading, TimeOutsAndReadErrors) {
    const std::string timed_out_1 = "Read timed out, retrying... (1/2)\n";
    const std::string timed_out_2 = "Read timed out, retrying... (2/2)\n";
    // A time-out is retried once after printing its count; a second time-out gives up after two
    // reads, so the third scripted reply is never read. A missing device, a stall after a
    // time-out, and an error without an errno end the reading with zeros and a printed USB error;
    // a short reply ends it with no retry and nothing printed.
    const std::vector<ReadCase> cases = {
        {"answer after one time-out",
         {ScriptedUsb::error(LIBUSB_ERROR_TIMEOUT), ScriptedUsb::data(reply_with(0, 5, 0x02, 0x58))},
         {1000, 0, 5},
         timed_out_1,
         2,
         {100, 200}},
        {"two time-outs",
         {ScriptedUsb::error(LIBUSB_ERROR_TIMEOUT), ScriptedUsb::error(LIBUSB_ERROR_TIMEOUT),
          ScriptedUsb::data(reply_with(0, 5, 0x02, 0x58))},
         {0, 0, std::nullopt},
         timed_out_1 + timed_out_2 + "No answer from the power meter after 2 attempts\n",
         2,
         {100, 200}},
        {"device gone",
         {ScriptedUsb::error(LIBUSB_ERROR_NO_DEVICE), ScriptedUsb::data(reply_with(0, 5, 0x02, 0x58))},
         {0, 0, std::nullopt},
         "USB error: [Errno 19] No such device (it may have been disconnected)\n",
         1,
         {100}},
        {"time-out then stall",
         {ScriptedUsb::error(LIBUSB_ERROR_TIMEOUT), ScriptedUsb::error(LIBUSB_ERROR_PIPE)},
         {0, 0, std::nullopt},
         timed_out_1 + "USB error: [Errno 32] Pipe error\n",
         2,
         {100, 200}},
        {"error without an errno",
         {ScriptedUsb::error(LIBUSB_ERROR_OTHER)},
         {0, 0, std::nullopt},
         "USB error: Other error\n",
         1,
         {100}},
        {"short reply",
         {ScriptedUsb::data(Bytes(25, 0x02)), ScriptedUsb::data(reply_with(0, 5, 0x02, 0x58))},
         {0, 0, std::nullopt},
         "",
         1,
         {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usb_->calls.clear();
        usb_->pauses_ms.clear();
        // Replaces what an earlier case left unread.
        usb_->reads.assign(c.reads.begin(), c.reads.end());
        const auto [reading, out] = read_meter();
        EXPECT_EQ(reading, c.expected);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(std::count(usb_->calls.begin(), usb_->calls.end(), "read 129 256 bytes 5000 ms"), c.read_count);
        EXPECT_EQ(usb_->pauses_ms, c.pauses_ms);
        ASSERT_GE(usb_->calls.size(), 2u);
        // Whatever the outcome, the interface is released and the device closed, in that order, as
        // the last two calls.
        EXPECT_EQ(usb_->calls[usb_->calls.size() - 2], "release_interface 0");
        EXPECT_EQ(usb_->calls.back(), "close");
    }
}

struct FailureCase {
    std::string name;
    std::function<void(ScriptedUsb&)> arrange;
    std::string message;
    bool released;  // the interface was claimed, so it must be given back
};

TEST_F(PowerMeterReading, FailuresNameTheStepAndCloseTheDevice) {
    // Each case breaks one step; the message names that step and the libusb error. Failures before
    // the claim succeeds must not release; failures after it must.
    const std::vector<FailureCase> cases = {
        {"open refused", [](ScriptedUsb& u) { u.open_result = LIBUSB_ERROR_ACCESS; },
         "Can not open the power meter: [Errno 13] Access denied (insufficient permissions)", false},
        {"driver check fails", [](ScriptedUsb& u) { u.kernel_driver = LIBUSB_ERROR_NO_DEVICE; },
         "Can not release: [Errno 19] No such device (it may have been disconnected)", false},
        {"detach fails", [](ScriptedUsb& u) { u.results["detach_kernel_driver"] = LIBUSB_ERROR_BUSY; },
         "Can not release: [Errno 16] Resource busy", false},
        {"claim fails", [](ScriptedUsb& u) { u.results["claim_interface"] = LIBUSB_ERROR_BUSY; },
         "Can not release: [Errno 16] Resource busy", false},
        {"configuration fails", [](ScriptedUsb& u) { u.results["select_first_configuration"] = LIBUSB_ERROR_IO; },
         "Can not configure the power meter: [Errno 5] Input/Output Error", true},
        {"no IN endpoint", [](ScriptedUsb& u) { u.results["find_endpoint 129"] = LIBUSB_ERROR_NOT_FOUND; },
         "The power meter has no endpoint 0x81 on interface 0", true},
        {"no OUT endpoint", [](ScriptedUsb& u) { u.results["find_endpoint 2"] = LIBUSB_ERROR_NOT_FOUND; },
         "The power meter has no endpoint 0x02 on interface 0", true},
        {"descriptor unreadable", [](ScriptedUsb& u) { u.results["find_endpoint 2"] = LIBUSB_ERROR_NO_MEM; },
         "Can not read the power meter's configuration: [Errno 12] Insufficient memory", true},
        {"request refused", [](ScriptedUsb& u) { u.results["write"] = LIBUSB_ERROR_TIMEOUT; },
         "Can not send the request to the power meter: [Errno 110] Operation timed out", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usb_->calls.clear();
        usb_->results.clear();
        // Resets the shared transport so each case breaks only its own step.
        usb_->open_result = 1;
        usb_->kernel_driver = 1;
        c.arrange(*usb_);
        EXPECT_EQ(failure(), c.message);
        // Close is expected exactly when the open itself succeeded.
        const bool opened = usb_->open_result == 1;
        EXPECT_EQ(!usb_->calls.empty() && usb_->calls.back() == "close", opened);
        EXPECT_EQ(std::count(usb_->calls.begin(), usb_->calls.end(), "release_interface 0"), c.released ? 1 : 0);
    }
}

// ---- concurrent readings ----

// Notes when a call arrives while another reading has the device open.
class OverlapDetectingUsb : public ScriptedUsb {
public:
    // True while some reading has the device open; open sets it and close clears it.
    std::atomic<bool> open_now{false};
    std::atomic<int> overlaps{0};

    int open(std::uint16_t, std::uint16_t) override {
        // Finding it already set means two readings had the device open at once.
        if (open_now.exchange(true)) ++overlaps;
        return 1;
    }
    int read(std::uint8_t, std::span<std::uint8_t> buffer, unsigned timeout_ms) override {
        std::this_thread::yield();
        // Drain reads time out at once, so the drain ends after one read.
        if (timeout_ms == 100) return LIBUSB_ERROR_TIMEOUT;
        const Bytes reply = reply_with(0, 1, 0x02, 0x58);
        // Copies the 26-byte reply into the meter's buffer.
        std::copy(reply.begin(), reply.end(), buffer.begin());
        return static_cast<int>(reply.size());
    }
    int write(std::uint8_t, std::span<const std::uint8_t> data, unsigned) override {
        std::this_thread::yield();
        return static_cast<int>(data.size());
    }
    // Clears the flag so the next open does not count as an overlap.
    void close() override { open_now = false; }
    // A short real sleep gives other threads a chance to run while a reading holds the device.
    void pause(std::chrono::milliseconds) override { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

    // The scripted base records into shared vectors; here only the overlap matters.
    int kernel_driver_active(int) override { return 0; }
    int claim_interface(int) override { return 0; }
    int release_interface(int) override { return 0; }
    int select_first_configuration() override { return 0; }
    int find_endpoint(int, int, std::uint8_t) override { return 0; }
};

TEST(PowerMeterConcurrency, SimultaneousReadingsTakeTurnsOnTheDevice) {
    auto transport = std::make_unique<OverlapDetectingUsb>();
    OverlapDetectingUsb* usb = transport.get();
    PowerMeter meter(PowerMeterSettings{}, std::move(transport));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // 4 threads of 50 readings each; the reply's bytes give counter 1 and draw 1600 - 600
            // = 1000.
            for (int i = 0; i < 50; ++i) good += meter.get_power_watt() == PowerReading{1000, 0, 1} ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    // No overlaps and all 200 readings correct show that readings took turns on the device.
    EXPECT_EQ(usb->overlaps.load(), 0);
    EXPECT_EQ(good.load(), 200);
}

// ---- the machine's own USB ----

TEST(PowerMeterOnThisMachine, NoMeterGivesTheZeroMap) {
    // Uses the real USB transport; the test expects no meter with the default ids to be attached
    // to this machine.
    PowerMeter meter(PowerMeterSettings{});
    // A second reading checks that the first left nothing behind that changes the result.
    for (int i = 0; i < 2; ++i) {
        const PowerReading reading = meter.get_power_watt();
        EXPECT_EQ(json::dump(reading.to_json()), R"({"power_consumption":0,"remaining_power":0})");
    }
}

}  // namespace
}  // namespace rigd::telemetry
