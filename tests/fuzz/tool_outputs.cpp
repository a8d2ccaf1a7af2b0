// The telemetry's readers of tool outputs and kernel files (src/telemetry/): each a pure function of text,
// except the hardware-monitoring reader, which is given a fixture folder. The running of the tools is left out.
//
// Input: the first byte chooses the reader by its distance from 'A', modulo the number of readers (seeds
// start with the letter); the rest is the text:
//   A nvidia-smi query output     B rocm-smi output                 C lspci listing
//   D lspci configuration dump    E lscpu                           F dmidecode -t memory
//   G ip route                    H lsblk -o NAME,TYPE,MOUNTPOINT   I "<device>\n" then df -h
//   J lsblk -o MODEL              K /proc/stat                      L /proc/meminfo
//   M /proc/vmstat                N /proc/diskstats                 O /proc/net/dev
//   P hwmon chip: "<name>\n<temp1_input>\n<temp1_label>"            Q WSL temperature datagram
//   R /proc/version, uname -r and Windows controller names          S power meter reply bytes
//   T a number as Python reads it
//
// Properties: the two WSL tests of a kernel version agree; a text Python reads as an int reads as the same
// float. The rest is run for crashes, undefined behaviour and hangs.

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "telemetry/gpu.hpp"
#include "telemetry/host.hpp"
#include "telemetry/power_meter.hpp"
#include "telemetry/proc_stats.hpp"
#include "telemetry/scratch_ssd.hpp"
#include "telemetry/sys_sensors.hpp"
#include "telemetry/vendor.hpp"
#include "telemetry/wsl_temperature.hpp"

namespace {

using rigd::fuzz::check;
namespace tel = rigd::telemetry;

void gpus(const std::optional<std::string>& nvidia, const std::optional<std::string>& amd) {
    const auto found = tel::gpus_from_tool_outputs(nvidia, amd);
    tel::gpu_loading_average(found);
    tel::gpu_total_memory(found);
    tel::gpu_installed_name(found);
    for (const auto& map : tel::get_gpu_multinode_loading_state(found)) rigd::json::dump(map);
}

void hwmon_chip(std::string_view text) {
    static const rigd::fuzz::ScratchDir scratch;
    const std::string_view name = rigd::fuzz::take_until(text, '\n');
    const std::string_view input = rigd::fuzz::take_until(text, '\n');
    const std::string_view label = text;
    scratch.write("class/hwmon/hwmon0/name", name);
    scratch.write("class/hwmon/hwmon0/temp1_input", input);
    scratch.write("class/hwmon/hwmon0/temp1_label", label);
    rigd::MachinePaths machine;
    machine.sys_root = scratch.path();
    tel::cpu_temperature_from(tel::read_temperature_sensors(machine));
}

void kernel_texts(std::string_view text) {
    check(tel::VendorInfo::is_wsl_kernel(text) == tel::kernel_version_is_wsl(text),
          "the two WSL tests of a kernel version agree");
    tel::kernel_release_is_wsl(text);
    tel::VendorInfo::vendor_from_windows_names(text);
}

void python_number(std::string_view text) {
    const auto whole = tel::parse_python_int(text);
    const auto real = tel::parse_python_float(text);
    if (whole && std::llabs(*whole) < (1LL << 53)) {
        check(real.has_value() && *real == static_cast<double>(*whole), "an int text reads as the same float");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text = rigd::fuzz::as_text(data + 1, size - 1);
    constexpr unsigned kReaders = 20;
    switch (static_cast<std::uint8_t>(data[0] - 'A') % kReaders) {
        case 0:
            gpus(std::string(text), std::nullopt);
            break;
        case 1:
            gpus(std::nullopt, std::string(text));
            break;
        case 2:
            tel::VendorInfo::controllers_in(text, tel::VendorInfo::VGA_PATTERN);
            break;
        case 3:
            tel::VendorInfo::convert_input(tel::VendorInfo::device_id_in(text));
            break;
        case 4:
            tel::cpu_name_from_lscpu(text);
            break;
        case 5:
            tel::ram_name_from_dmidecode(text);
            break;
        case 6:
            tel::default_gateway_from_ip_route(text);
            break;
        case 7:
            tel::scratch_devices_from_lsblk(text, "/media/user/nvme0");
            break;
        case 8: {
            const std::string device(rigd::fuzz::take_until(text, '\n'));
            tel::mount_point_from_df(text, device);
            break;
        }
        case 9:
            tel::models_from_lsblk(text);
            break;
        case 10:
            if (const auto times = tel::parse_cpu_times(text)) tel::cpu_busy_percent(tel::CpuTimes{}, *times);
            break;
        case 11:
            if (const auto memory = tel::parse_meminfo(text))
                tel::ram_record("RAM", *memory, tel::SwapCounters{}, true);
            break;
        case 12:
            tel::parse_vmstat(text);
            break;
        case 13:
            tel::parse_diskstats(text);
            break;
        case 14:
            tel::network_record(tel::parse_net_dev(text));
            break;
        case 15:
            hwmon_chip(text);
            break;
        case 16:
            tel::parse_cpu_temperature_datagram(text);
            break;
        case 17:
            kernel_texts(text);
            break;
        case 18:
            tel::decode_power_reply(std::span(data + 1, size - 1)).to_json();
            break;
        default:
            python_number(text);
            break;
    }
    return 0;
}
