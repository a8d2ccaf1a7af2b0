/*
 * Collects host figures: the CPU's name, load and temperature; the memory's name and usage; the
 * network byte totals; the host name; the outbound address; and the default gateway. Names come
 * from the output of lscpu, dmidecode and ip route, fetched with tool_output. The numbers come
 * from counter readers, and the pure helpers ram_record and network_record turn them into records.
 * The CPU temperature depends on state shared through SystemDTOState: the is_sensor_ok flag and
 * the stored udp_cpu_temperature value.
 */
#include "telemetry/host.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "telemetry/rounding.hpp"
#include "telemetry/host_tools.hpp"
#include "telemetry/sys_sensors.hpp"

namespace rigd::telemetry {
namespace {

// kGiB turns memory byte counts into GiB, and kMiB turns network byte counts into MiB.
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// "Label:   value" of the first line containing one of the markers: the text between its first ":" and the next
// one (or the end), trimmed. Nothing without such a line, or when it has no ":".
std::optional<std::string> labelled_value(std::string_view output, std::initializer_list<std::string_view> markers) {
    // Only the first marked line counts: if it has no ':', the search ends with nothing and later
    // lines are not tried. Example: "Part Number:   ABC-123   " gives "ABC-123", and "Model name:
    // X: Y" gives "X", because text after a second ':' is cut.
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        bool marked = false;
        for (const auto marker : markers) marked = marked || line.find(marker) != std::string::npos;
        if (!marked) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::size_t next = line.find(':', colon + 1);
        const std::string_view rest = std::string_view(line).substr(colon + 1, next == std::string::npos
                                                                                    ? std::string_view::npos
                                                                                    : next - colon - 1);
        return std::string(trim(rest));
    }
    return std::nullopt;
}

}  // namespace

// --- CPU ---

std::optional<std::string> cpu_name_from_lscpu(std::string_view output) {
    return labelled_value(output, {"Model name", "名稱"});
}

std::string get_cpu_name() {
    const auto output = tool_output({"lscpu"});
    const auto name = output ? cpu_name_from_lscpu(*output) : std::nullopt;
    return name.value_or("Unknown");
}

double get_cpu_temperature(const MachinePaths& machine, SystemDTOState& state, const WslMonitorOptions& wsl) {
    // The sensors are read while the flag is set, or on any machine that is not WSL. A failed read
    // clears the flag and gives 0, so on WSL later calls return the stored udp_cpu_temperature,
    // while off WSL the sensors are tried again at every call.
    if (state.is_sensor_ok.load() || !is_wsl(machine, state, wsl)) {
        const auto celsius = cpu_temperature_from(read_temperature_sensors(machine));
        if (celsius) return *celsius;
        state.is_sensor_ok.store(false);
        return 0.0;
    }
    return state.udp_cpu_temperature.load();
}

CpuDTO get_cpu_loading_state(const MachinePaths& machine, SystemDTOState& state, const WslMonitorOptions& wsl,
                             std::chrono::milliseconds window) {
    CpuDTO cpu;
    // The three readings are taken one after the other. The load measurement receives `window`,
    // and the temperature is read after it.
    cpu.cpu_name = get_cpu_name();
    cpu.cpu_loading = measure_cpu_loading(machine, window);
    cpu.cpu_temperature = get_cpu_temperature(machine, state, wsl);
    return cpu;
}

// --- Memory ---

std::optional<std::string> ram_name_from_dmidecode(std::string_view output) {
    return labelled_value(output, {"Part Number"});
}

std::string get_ram_name() {
    const auto output = tool_output({"dmidecode", "-t", "memory"});
    const auto name = output ? ram_name_from_dmidecode(*output) : std::nullopt;
    return name.value_or("Unknow");
}

bool kernel_version_is_wsl(std::string_view proc_version) {
    std::string lower(proc_version);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

RamDTO ram_record(std::string ram_name, const MemoryCounters& memory, const SwapCounters& swap,
                  bool page_cache_is_used) {
    RamDTO ram;
    ram.ram_name = std::move(ram_name);
    // When the page cache counts as used, only free memory counts as unused; otherwise available
    // memory does. Example: a total of 16 GiB with 10 GiB available gives 6 GiB used.
    const std::uint64_t kept = page_cache_is_used ? memory.free : memory.available;
    // A `kept` figure larger than the total gives 0 instead of wrapping around in unsigned
    // arithmetic.
    const std::uint64_t used = memory.total > kept ? memory.total - kept : 0;
    ram.memory_used_gb = round_decimals(static_cast<double>(used) / kGiB, 2);
    ram.memory_total_gb = round_decimals(static_cast<double>(memory.total) / kGiB, 2);
    // The ratio is taken of the two already rounded GiB figures and rounded to 4 decimals before
    // x100: 6.0 / 16.0 = 0.375 gives 37.5.
    ram.memory_used_percent = round_decimals(ram.memory_used_gb / ram.memory_total_gb, 4) * 100;
    // The read and write fields carry the swap-in and swap-out byte counts in GiB, unrounded.
    ram.read_bytes_gb = static_cast<double>(swap.swapped_in) / kGiB;
    ram.write_bytes_gb = static_cast<double>(swap.swapped_out) / kGiB;
    return ram;
}

namespace {

RamDTO ram_reading(const MachinePaths& machine, std::string ram_name) {
    const MemoryCounters memory = read_memory_counters(machine);
    const bool wsl = kernel_version_is_wsl(read_proc_file(machine.proc_version));
    const SwapCounters swap = read_swap_counters(machine);
    // On WSL the show_cache switch is ignored, and available memory is always used.
    return ram_record(std::move(ram_name), memory, swap, RamDTO::show_cache.load() && !wsl);
}

}  // namespace

RamDTO get_ram_loading_state(const MachinePaths& machine) { return ram_reading(machine, get_ram_name()); }

// An empty name skips dmidecode, since only the total is read.
double get_ram_total(const MachinePaths& machine) { return ram_reading(machine, {}).memory_total_gb; }

// --- Network ---

NetworkDTO network_record(const std::map<std::string, InterfaceCounters>& interfaces) {
    std::uint64_t sent = 0, recv = 0;
    // Bytes are summed over every interface in the map before converting, so 1 MiB sent on one
    // interface and 2 MiB on another give 3.0.
    for (const auto& [name, counters] : interfaces) {
        sent += counters.bytes_sent;
        recv += counters.bytes_recv;
    }
    NetworkDTO network;
    network.bytes_sent_mb = static_cast<double>(sent) / kMiB;
    network.bytes_recv_mb = static_cast<double>(recv) / kMiB;
    return network;
}

NetworkDTO get_network_info(const MachinePaths& machine) { return network_record(read_interface_counters(machine)); }

// --- Addresses ---

std::string get_hostname() { return boost::asio::ip::host_name(); }

std::string get_IP(const std::string& towards, std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    // Connecting a UDP socket sends nothing; it only fixes the route, so local_endpoint is the
    // address of the interface that traffic towards `towards` would leave from. make_address also
    // throws on text that is not an address.
    socket.connect({boost::asio::ip::make_address(towards), port});  // throws when no route leads there
    return socket.local_endpoint().address().to_string();
}

std::string default_gateway_from_ip_route(std::string_view output) {
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        if (line.find("default via") == std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        // Example: "default via <gw> dev eth0" gives "<gw>", the third word. A marked line with
        // fewer than three words gives "Unknown" without trying later lines.
        for (int i = 0; i < 3 && (words >> word); ++i) {
            if (i == 2) return word;
        }
        return "Unknown";
    }
    return "Unknown";
}

std::string get_default_gateway() {
    const auto output = tool_output({"ip", "route"});
    return output ? default_gateway_from_ip_route(*output) : "Unknown";
}

IPDTO get_IP_loading_state() {
    IPDTO ip;
    ip.hostname = get_hostname();
    // Holds a single address, the one get_IP finds with its default target.
    ip.ip_addresses = {get_IP()};
    ip.default_gateway = get_default_gateway();
    return ip;
}

}  // namespace rigd::telemetry
