// rigd's side of bench/telemetry_snapshot.py: takes N dashboard telemetry snapshots through rigd's collectors
// and prints one line "RESULT {json}" with the CPU time (self and waited-for children) and wall time they took,
// and the values of the last snapshot so the driver can check both sides read the same things.
//
//   rigd_bench_telemetry --variant full|collectors --snapshots N --warmup W
//                        --rocm-smi PATH --scratch-mount DIR [--parts]
//
// full:       the snapshot as the dashboard takes it, every tool run included.
// collectors: the same sequence with each tool run replaced by its output captured once beforehand, so what is
//             left is /proc, /sys, statvfs, libusb and the parsing: the collectors' own cost.
// --parts:    also times each reading on its own (adds a getrusage pair per reading, so totals are taken
//             without it).
//
// Tools are found on PATH (the driver puts tests/fakes first); nothing is left running.

#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine_paths.hpp"
#include "telemetry/gpu.hpp"
#include "telemetry/host.hpp"
#include "telemetry/host_tools.hpp"
#include "telemetry/power_meter.hpp"
#include "telemetry/proc_stats.hpp"
#include "telemetry/scratch_ssd.hpp"
#include "telemetry/system_info.hpp"

namespace {

namespace json = boost::json;
namespace tel = rigd::telemetry;
using Clock = std::chrono::steady_clock;

struct Cost {
    double self_user = 0, self_sys = 0, child_user = 0, child_sys = 0, wall = 0;
    Cost& operator+=(const Cost& o) {
        self_user += o.self_user, self_sys += o.self_sys, child_user += o.child_user, child_sys += o.child_sys,
            wall += o.wall;
        return *this;
    }
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Stamp {
    rusage self{}, children{};
    Clock::time_point at;
    static Stamp now() {
        Stamp s;
        ::getrusage(RUSAGE_SELF, &s.self);
        ::getrusage(RUSAGE_CHILDREN, &s.children);
        s.at = Clock::now();
        return s;
    }
};

Cost since(const Stamp& a, const Stamp& b) {
    Cost c;
    c.self_user = seconds(b.self.ru_utime) - seconds(a.self.ru_utime);
    c.self_sys = seconds(b.self.ru_stime) - seconds(a.self.ru_stime);
    c.child_user = seconds(b.children.ru_utime) - seconds(a.children.ru_utime);
    c.child_sys = seconds(b.children.ru_stime) - seconds(a.children.ru_stime);
    c.wall = std::chrono::duration<double>(b.at - a.at).count();
    return c;
}

json::object to_json(const Cost& c) {
    return {{"self_user", c.self_user}, {"self_sys", c.self_sys}, {"child_user", c.child_user},
            {"child_sys", c.child_sys}, {"wall", c.wall}};
}

// Tool outputs captured once for the collectors-only variant, exactly as the collectors would receive them.
struct Captured {
    std::optional<std::string> nvidia, amd, lscpu, dmidecode, df;
    std::string lsblk;
};

Captured capture(const rigd::MachinePaths& machine) {
    Captured c;
    c.nvidia = tel::run_gpu_tool(tel::nvidia_smi_argv());
    c.amd = tel::run_gpu_tool(tel::rocm_smi_argv(machine));
    c.lscpu = tel::tool_output({"lscpu"});
    c.dmidecode = tel::tool_output({"dmidecode", "-t", "memory"});
    c.lsblk = tel::checked_tool_output({"lsblk", "-o", "NAME,TYPE,MOUNTPOINT"});
    c.df = tel::tool_output({"df", "-h"});
    return c;
}

struct Snapshot {
    std::vector<tel::GpuDTO> gpus;
    double gpu_mean = 0;
    tel::CpuDTO cpu;
    tel::RamDTO ram;
    tel::SsdDTO ssd;
    tel::NetworkDTO network;
    tel::PowerReading power;
};

enum Part { kGpu, kCpu, kMemory, kSsd, kNetwork, kPower, kPartCount };
constexpr const char* kPartNames[kPartCount] = {"gpu", "cpu", "memory", "ssd", "network", "power"};

// Times each reading when parts are asked for; otherwise a no-op.
struct PartClock {
    std::vector<Cost>* parts = nullptr;
    template <class F>
    void operator()(Part part, F&& reading) {
        if (parts == nullptr) return reading();
        const Stamp a = Stamp::now();
        reading();
        (*parts)[part] += since(a, Stamp::now());
    }
};

// The CPU load uses the two-sample path without the one-second window: /proc/stat before and after the other
// readings, as host.hpp's get_cpu_loading_state does around its sleep.
Snapshot full_snapshot(const rigd::MachinePaths& machine, const tel::SystemInfo& info, tel::PowerMeter& meter,
                       PartClock time) {
    Snapshot s;
    tel::CpuTimes before;
    time(kCpu, [&] { before = tel::read_cpu_times(machine); });
    time(kGpu, [&] {
        s.gpus = info.gpu_loading_state();
        s.gpu_mean = info.gpu_loading_avg();
    });
    time(kCpu, [&] {
        s.cpu.cpu_name = tel::get_cpu_name();
        s.cpu.cpu_temperature = tel::get_cpu_temperature(machine);
    });
    time(kMemory, [&] { s.ram = info.ram_loading_state(); });
    time(kSsd, [&] { s.ssd = info.ssd_loading_state(); });
    time(kNetwork, [&] { s.network = info.network_info(); });
    time(kPower, [&] { s.power = meter.get_power_watt(); });
    time(kCpu, [&] { s.cpu.cpu_loading = tel::cpu_busy_percent(before, tel::read_cpu_times(machine)); });
    return s;
}

// The same sequence over captured outputs: each function below is the collector's own step after its tool run.
Snapshot collectors_snapshot(const rigd::MachinePaths& machine, const Captured& out, tel::PowerMeter& meter,
                             PartClock time) {
    Snapshot s;
    tel::CpuTimes before;
    time(kCpu, [&] { before = tel::read_cpu_times(machine); });
    time(kGpu, [&] {
        // The facade reads the GPUs twice (records, then the mean), so the parse runs twice here too.
        s.gpus = tel::gpus_from_tool_outputs(out.nvidia, out.amd);
        s.gpu_mean = tel::gpu_loading_average(tel::gpus_from_tool_outputs(out.nvidia, out.amd));
    });
    time(kCpu, [&] {
        s.cpu.cpu_name = (out.lscpu ? tel::cpu_name_from_lscpu(*out.lscpu) : std::nullopt).value_or("Unknown");
        s.cpu.cpu_temperature = tel::get_cpu_temperature(machine);
    });
    time(kMemory, [&] {
        std::string name = (out.dmidecode ? tel::ram_name_from_dmidecode(*out.dmidecode) : std::nullopt).value_or("Unknow");
        const auto memory = tel::read_memory_counters(machine);
        const bool wsl = tel::kernel_version_is_wsl(tel::read_proc_file(machine.proc_version));
        const auto swap = tel::read_swap_counters(machine);
        s.ram = tel::ram_record(std::move(name), memory, swap, tel::RamDTO::show_cache.load() && !wsl);
    });
    time(kSsd, [&] {
        s.ssd = tel::not_found_ssd();
        for (const auto& device : tel::scratch_devices_from_lsblk(out.lsblk, machine.scratch_mount)) {
            const auto mount_point = out.df ? tel::mount_point_from_df(*out.df, device) : std::nullopt;
            if (!mount_point) continue;
            const auto disks = tel::read_disk_counters(machine);
            const auto io = disks.find(device);
            s.ssd = tel::ssd_record(device, tel::file_system_usage(*mount_point),
                                   io == disks.end() ? std::nullopt : std::optional<tel::DiskCounters>(io->second));
            break;  // the first record, as ssd_loading_state() answers
        }
    });
    time(kNetwork, [&] { s.network = tel::get_network_info(machine); });
    time(kPower, [&] { s.power = meter.get_power_watt(); });
    time(kCpu, [&] { s.cpu.cpu_loading = tel::cpu_busy_percent(before, tel::read_cpu_times(machine)); });
    return s;
}

json::object values_of(const Snapshot& s) {
    json::array gpus;
    for (const auto& g : s.gpus) {
        gpus.push_back(json::object{{"name", g.gpu_name},
                                    {"loading", g.gpu_loading},
                                    {"vram_used_gb", g.vram_used_gb},
                                    {"vram_total_gb", g.vram_total_gb},
                                    {"temperature", g.gpu_temperature}});
    }
    return {{"gpus", gpus},
            {"gpu_mean", s.gpu_mean},
            {"cpu_name", s.cpu.cpu_name},
            {"cpu_loading", s.cpu.cpu_loading},
            {"cpu_temperature", s.cpu.cpu_temperature},
            {"ram_name", s.ram.ram_name},
            {"memory_used_gb", s.ram.memory_used_gb},
            {"memory_total_gb", s.ram.memory_total_gb},
            {"memory_used_percent", s.ram.memory_used_percent},
            {"swap_in_gb", s.ram.read_bytes_gb},
            {"ssd_name", s.ssd.name},
            {"ssd_total_gb", s.ssd.total_gb},
            {"ssd_used_gb", s.ssd.used_gb},
            {"ssd_used_percent", s.ssd.used_percent},
            {"net_sent_mb", s.network.bytes_sent_mb},
            {"net_recv_mb", s.network.bytes_recv_mb},
            {"power", s.power.to_json()}};
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "rigd_bench_telemetry: " << why
              << "\nusage: rigd_bench_telemetry --variant full|collectors --snapshots N --warmup W"
                 " --rocm-smi PATH --scratch-mount DIR [--parts]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string variant = "full";
    int snapshots = 200, warmup = 10;
    bool parts = false;
    rigd::MachinePaths machine;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--variant") variant = value();
        else if (arg == "--snapshots") snapshots = std::atoi(value().c_str());
        else if (arg == "--warmup") warmup = std::atoi(value().c_str());
        else if (arg == "--rocm-smi") machine.rocm_smi = value();
        else if (arg == "--scratch-mount") machine.scratch_mount = value();
        else if (arg == "--parts") parts = true;
        else usage("unknown argument " + std::string(arg));
    }
    if (variant != "full" && variant != "collectors") usage("unknown variant " + variant);
    if (snapshots < 1 || warmup < 0) usage("--snapshots must be at least 1, --warmup at least 0");

    try {
        const tel::SystemInfo info(machine);
        tel::PowerMeter meter(tel::PowerMeterSettings{});  // the defaults: no meter configured, as here
        const Captured captured = variant == "collectors" ? capture(machine) : Captured{};
        const auto take = [&](PartClock time) {
            return variant == "full" ? full_snapshot(machine, info, meter, time)
                                     : collectors_snapshot(machine, captured, meter, time);
        };

        Snapshot last;
        for (int i = 0; i < warmup; ++i) last = take({});
        std::vector<double> walls;
        walls.reserve(static_cast<std::size_t>(snapshots));
        const Stamp start = Stamp::now();
        for (int i = 0; i < snapshots; ++i) {
            const auto t0 = Clock::now();
            last = take({});
            walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        const Cost total = since(start, Stamp::now());

        json::object result{{"side", "rigd"},
                            {"variant", variant},
                            {"snapshots", snapshots},
                            {"total", to_json(total)},
                            {"walls", json::value_from(walls)},
                            {"values", values_of(last)}};
        if (parts) {
            std::vector<Cost> by_part(kPartCount);
            for (int i = 0; i < snapshots; ++i) last = take({&by_part});
            json::object p;
            for (int k = 0; k < kPartCount; ++k) p[kPartNames[k]] = to_json(by_part[static_cast<std::size_t>(k)]);
            result["parts"] = std::move(p);
        }
        std::cout << "RESULT " << json::serialize(result) << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "rigd_bench_telemetry: a reading failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
