/*
 * Receives CPU temperatures sent as UDP datagrams and decides whether the machine runs under WSL.
 * parse_cpu_temperature_datagram turns one datagram into a report, an error, or neither. The
 * receiver's Impl runs a chain of asynchronous receives on its own io_context thread and stores
 * each reported temperature in the atomic it was given. After an error it waits before receiving
 * again. is_wsl creates one receiver per state under the state's mutex, opens and binds its
 * socket, and starts it.
 */
#include "telemetry/wsl_temperature.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/diagnostics.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"
#include "telemetry/host_tools.hpp"

namespace rigd::telemetry {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Name and status are only shown; a reporter that sends them as other JSON values is shown as it sent them.
std::string display_text(const boost::json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    return json::dump(value);
}

// JSON integers of either sign are widened to double, so a temperature of 45 reads as 45.0; any
// non-number gives nothing.
std::optional<double> number_of(const boost::json::value& value) {
    if (value.is_double()) return value.get_double();
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    return std::nullopt;
}

// The first address that `hostname -I` prints; ToolError when there is none.
std::string first_host_address() {
    std::istringstream words(checked_tool_output({"hostname", "-I"}));
    std::string address;
    // Only the first whitespace-separated word of the output is used; output with no word throws.
    if (!(words >> address)) throw ToolError("hostname -I printed no address");
    return address;
}

std::string read_kernel_release(const MachinePaths& machine) {
    std::ifstream in(machine.proc_root / "sys" / "kernel" / "osrelease", std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return std::move(text).str();
}

}  // namespace

ParsedDatagram parse_cpu_temperature_datagram(std::string_view datagram) {
    // Each path below sets at most one of the two fields before returning, so report and error are
    // never both set.
    ParsedDatagram parsed;
    boost::system::error_code ec;
    const boost::json::value value = json::parse(datagram, ec);  // rejects text that is not UTF-8
    if (ec) {
        parsed.error = "not a JSON text: " + ec.message();
        return parsed;
    }
    if (!value.is_object()) {
        parsed.error = "not a JSON object";
        return parsed;
    }
    const auto* cpus = value.get_object().if_contains("cpu");
    // Neither field is set here, which the handler treats as success and so receives again at
    // once.
    if (cpus == nullptr) return parsed;  // a message for someone else: nothing to take, nothing wrong
    if (!cpus->is_array() || cpus->get_array().empty()) {
        parsed.error = "\"cpu\" is not a non-empty array";
        return parsed;
    }
    const auto& first = cpus->get_array().front();
    const auto* fields = first.if_object();
    const auto* name = fields ? fields->if_contains("name") : nullptr;
    const auto* temperature = fields ? fields->if_contains("temperature") : nullptr;
    const auto* status = fields ? fields->if_contains("status") : nullptr;
    if (name == nullptr || temperature == nullptr || status == nullptr) {
        parsed.error = "the first \"cpu\" element lacks \"name\", \"temperature\" or \"status\"";
        return parsed;
    }
    const auto celsius = number_of(*temperature);
    if (!celsius) {
        parsed.error = "\"temperature\" is not a number";
        return parsed;
    }
    parsed.report = CpuTemperatureReport{display_text(*name), *celsius, display_text(*status)};
    return parsed;
}

struct CpuTemperatureReceiver::Impl {
    Impl(std::atomic<double>& target, WslMonitorOptions opts)
        : temperature(target), options(opts), socket(io), pause(io) {}

    std::atomic<double>& temperature;
    const WslMonitorOptions options;
    asio::io_context io;
    udp::socket socket;
    asio::steady_timer pause;
    // Only one receive or pause is pending at a time, so buffer and sender are not overwritten
    // while handle reads them.
    std::array<char, kMaxReportBytes> buffer{};
    udp::endpoint sender;
    std::thread thread;
    std::atomic<std::uint64_t> handled{0};

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender, [this](boost::system::error_code ec, std::size_t n) {
            // Aborted means stop() or the socket's closing; returning without a new receive lets
            // the chain end.
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                diag::print("CPU temperature receiver: " + ec.message());
                // Other receive errors are printed and retried after the pause rather than at
                // once, so a lasting error does not spin.
                pause_then_receive();
                return;
            }
            handle(std::string_view(buffer.data(), n));
        });
    }

    void handle(std::string_view datagram) {
        bool failed = false;
        try {
            const ParsedDatagram parsed = parse_cpu_temperature_datagram(datagram);
            if (parsed.report) {
                const auto& report = *parsed.report;
                diag::print("CPU: " + report.name + ", Temperature: " + json::python_float_repr(report.temperature) +
                            ", Status: " + report.status);
                temperature.store(report.temperature);
            } else if (parsed.error) {
                diag::print("Error receiving CPU temperature: " + *parsed.error);
                failed = true;
            }
        } catch (const std::exception& e) {  // whatever happens to one datagram, the next one is awaited
            diag::print(std::string("Error receiving CPU temperature: ") + e.what());
            failed = true;
        }
        // The count rises only after the temperature or diagnostic is done and before the next
        // receive is armed, so a caller that sees it grow can check the effect.
        handled.fetch_add(1);
        if (failed) {
            pause_then_receive();
        } else {
            receive();
        }
    }

    void pause_then_receive() {
        pause.expires_after(options.pause_after_error);
        pause.async_wait([this](boost::system::error_code ec) {
            if (ec != asio::error::operation_aborted) receive();
        });
    }
};

CpuTemperatureReceiver::CpuTemperatureReceiver(std::atomic<double>& udp_cpu_temperature, WslMonitorOptions options)
    : impl_(std::make_unique<Impl>(udp_cpu_temperature, options)) {}

CpuTemperatureReceiver::~CpuTemperatureReceiver() { stop(); }

boost::system::error_code CpuTemperatureReceiver::open() {
    boost::system::error_code ec;
    impl_->socket.open(udp::v4(), ec);
    return ec;
}

boost::system::error_code CpuTemperatureReceiver::bind(const std::string& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) return ec;
    impl_->socket.bind(udp::endpoint(ip, impl_->options.port), ec);
    return ec;
}

void CpuTemperatureReceiver::start() {
    if (impl_->thread.joinable()) return;
    // The first receive is queued before the thread starts, so io.run() has work and does not
    // return at once; a second start() while the thread runs does nothing.
    impl_->receive();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void CpuTemperatureReceiver::stop() {
    // Stopping the io_context makes run() return, the join waits for the handler in progress, and
    // only then is the socket closed, so the thread never uses a closed socket.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
}

std::uint16_t CpuTemperatureReceiver::local_port() const {
    boost::system::error_code ec;
    const auto endpoint = impl_->socket.local_endpoint(ec);
    // Gives 0 when the endpoint cannot be read; with port 0 in the options, reading this after
    // bind tells which port was chosen.
    return ec ? 0 : endpoint.port();
}

bool CpuTemperatureReceiver::receiving() const { return impl_->thread.joinable(); }

std::uint64_t CpuTemperatureReceiver::datagrams_handled() const { return impl_->handled.load(); }

bool kernel_release_is_wsl(std::string_view release) {
    std::string lower(release);
    // Each byte is passed as unsigned char, as std::tolower requires for bytes above 0x7f. Unlike
    // VendorInfo::is_wsl_kernel, "wsl" alone does not count here.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("microsoft") != std::string::npos;
}

bool is_wsl(const MachinePaths& machine, SystemDTOState& state, const WslMonitorOptions& options) {
    // The release is checked before the lock, so a machine that is not WSL never waits on the
    // mutex.
    if (!kernel_release_is_wsl(read_kernel_release(machine))) return false;

    std::lock_guard lock(state.listener_mutex);
    // The mutex makes concurrent first checks create a single receiver; every later check returns
    // here.
    if (state.listener) return true;
    auto receiver = std::make_shared<CpuTemperatureReceiver>(state.udp_cpu_temperature, options);
    // When opening fails the receiver is dropped without being stored, so the next check tries
    // again from the start.
    if (const auto ec = receiver->open()) {
        diag::print("Can not bind monitor udp server. " + ec.message());
        return false;
    }
    state.listener = receiver;
    try {
        const std::string address = first_host_address();
        diag::print("WSL IP =============== " + address);
        // A failed bind is thrown as system_error so it ends in the same catch as a failure of
        // hostname -I.
        if (const auto ec = receiver->bind(address)) throw std::system_error(ec, "bind " + address);
        receiver->start();
        diag::print("Bind monitor udp server success");
    } catch (const std::exception& e) {
        diag::print(std::string("Can not bind monitor udp server. ") + e.what());
        return false;
    }
    return true;
}

}  // namespace rigd::telemetry
