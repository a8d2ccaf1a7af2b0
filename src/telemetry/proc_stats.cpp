/*
 * Parses the kernel's text counters under the proc root into plain structs. Each read_ function
 * reads one file whole through read_or_throw and read_proc_file, then passes the text to its
 * parse_ function. The parser walks lines with split_lines and words with split_blanks, which only
 * slice string_views out of that one string, so the text must outlive every token; numbers go
 * through to_u64. The functions share no state, and CPU load needs two samples in order, which
 * measure_cpu_loading takes on either side of a sleep and cpu_busy_percent compares.
 */
#include "telemetry/proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "telemetry/rounding.hpp"

namespace rigd::telemetry {
namespace {

// The readings run every dashboard tick: lines and words are views into the file's text, with no heap work.
struct Tokens {
    static constexpr std::size_t kMax = 32;  // more than any line of these files holds
    std::array<std::string_view, kMax> items{};
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::string_view operator[](std::size_t i) const { return items[i]; }
};

// Words are runs of anything but space and tab, so a trailing '\r' stays in the last word, and
// runs of blanks give no empty words. Once kMax words are found, the rest of the line is dropped:
// a 40-word line yields its first 32.
Tokens split_blanks(std::string_view text) {
    Tokens tokens;
    std::size_t pos = 0;
    while (pos < text.size() && tokens.count < Tokens::kMax) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
        if (pos > start) tokens.items[tokens.count++] = text.substr(start, pos - start);
    }
    return tokens;
}

// Each line is the text before a '\n', without the '\n'. A final '\n' gives no empty last line
// ("a\nb\n" yields "a" and "b"), an empty text yields no lines, and blank lines inside the text
// come out as empty views.
class split_lines {
public:
    explicit split_lines(std::string_view text) : text_(text) {}
    struct Iterator {
        std::string_view rest;
        std::string_view line;
        bool done;
        void advance() {
            if (rest.empty()) {
                done = true;
                return;
            }
            const std::size_t end = rest.find('\n');
            line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        std::string_view operator*() const { return line; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        // Only done is compared, which is all a range-for needs to stop at end().
        bool operator!=(const Iterator& other) const { return done != other.done; }
    };
    Iterator begin() const {
        Iterator it{text_, {}, false};
        it.advance();
        return it;
    }
    Iterator end() const { return Iterator{{}, {}, true}; }

private:
    std::string_view text_;
};

// The whole token must be digits, so "123kB", "-1", "+5" or a value above 2^64-1 give nothing
// instead of a partial number.
std::optional<std::uint64_t> to_u64(std::string_view token) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::string read_or_throw(const MachinePaths& machine, const char* relative) {
    return read_proc_file(machine.proc_root / relative);
}

}  // namespace

// Reads until read() returns 0 instead of trusting a file size. The buffer grows by 8 KiB on each
// pass and is cut to the bytes read at the end. A read interrupted by a signal (EINTR) is retried;
// any other read failure closes the descriptor and throws.
std::string read_proc_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ProcStatsError("cannot read " + file.string());
    std::string text;
    std::size_t used = 0;
    for (;;) {
        text.resize(used + 8192);
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            throw ProcStatsError("cannot read " + file.string());
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

// Only a line whose first word is exactly "cpu" counts, not "cpu0", and the first such line
// decides: a bad value there gives nothing without looking further. Values fill up to ten fields
// in kernel column order, so "cpu 10 0 5 100" gives user 10, system 5, idle 100 and 0 elsewhere.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
    for (const std::string_view line : split_lines(proc_stat)) {
        const auto tokens = split_blanks(line);
        if (tokens.empty() || tokens[0] != "cpu") continue;
        CpuTimes times;
        double* const order[] = {&times.user,    &times.nice,  &times.system, &times.idle,  &times.iowait,
                                 &times.irq,     &times.softirq, &times.steal, &times.guest, &times.guest_nice};
        if (tokens.size() < 5) return std::nullopt;  // user, nice, system and idle are always there
        for (std::size_t i = 1; i < tokens.size() && i <= std::size(order); ++i) {
            const auto value = to_u64(tokens[i]);
            if (!value) return std::nullopt;
            *order[i - 1] = static_cast<double>(*value);
        }
        return times;
    }
    return std::nullopt;
}

CpuTimes read_cpu_times(const MachinePaths& machine) {
    const auto times = parse_cpu_times(read_or_throw(machine, "stat"));
    if (!times) throw ProcStatsError("no cpu line in " + (machine.proc_root / "stat").string());
    return *times;
}

// Worked example: user goes from 100 to 150 and idle from 900 to 1000, with the rest unchanged.
// That gives total 150 and busy 50, so 33.333 becomes 33.3.
double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
    const auto delta = [](double a, double b) { return std::max(0.0, b - a); };
    const double user = delta(before.user, after.user), nice = delta(before.nice, after.nice),
                 system = delta(before.system, after.system), idle = delta(before.idle, after.idle),
                 iowait = delta(before.iowait, after.iowait), irq = delta(before.irq, after.irq),
                 softirq = delta(before.softirq, after.softirq), steal = delta(before.steal, after.steal);
    const double total = user + nice + system + idle + iowait + irq + softirq + steal;
    // Identical samples, or counters that all went backwards, leave total at 0; returning here
    // avoids dividing by zero.
    if (total <= 0) return 0.0;
    const double busy = total - idle - iowait;
    return round_decimals(busy / total * 100.0, 1);
}

// The sleep sits between the two reads, so the result covers the window. A failing read in either
// sample throws.
double measure_cpu_loading(const MachinePaths& machine, std::chrono::milliseconds window) {
    const CpuTimes before = read_cpu_times(machine);
    std::this_thread::sleep_for(window);
    return cpu_busy_percent(before, read_cpu_times(machine));
}

// A bad number on one of the three wanted lines gives nothing, and a repeated key keeps its later
// line. For example, "MemTotal:  16384 kB" gives 16777216 bytes.
std::optional<MemoryCounters> parse_meminfo(std::string_view meminfo) {
    std::optional<std::uint64_t> total, available, free;
    for (const std::string_view line : split_lines(meminfo)) {
        const auto tokens = split_blanks(line);
        if (tokens.size() < 2) continue;
        std::optional<std::uint64_t>* target = tokens[0] == "MemTotal:"       ? &total
                                               : tokens[0] == "MemAvailable:" ? &available
                                               : tokens[0] == "MemFree:"      ? &free
                                                                              : nullptr;
        if (target == nullptr) continue;
        const auto value = to_u64(tokens[1]);
        if (!value) return std::nullopt;
        // Values are in kB (KiB) unless a line carries no unit at all.
        *target = tokens.size() >= 3 && tokens[2] == "kB" ? *value * 1024 : *value;
    }
    if (!total || !available || !free) return std::nullopt;
    return MemoryCounters{*total, *available, *free};
}

MemoryCounters read_memory_counters(const MachinePaths& machine) {
    const auto counters = parse_meminfo(read_or_throw(machine, "meminfo"));
    if (!counters) {
        throw ProcStatsError("MemTotal, MemAvailable or MemFree missing in " +
                             (machine.proc_root / "meminfo").string());
    }
    return *counters;
}

// A pswp line is used only if it has exactly two words and a valid number, so "pswpin 12" gives
// 49152 bytes. Malformed lines are skipped, and a counter that never appears keeps its default.
SwapCounters parse_vmstat(std::string_view vmstat) {
    constexpr std::uint64_t kPage = 4096;  // the kernel counts these in 4 KiB units on every architecture
    SwapCounters counters;
    for (const std::string_view line : split_lines(vmstat)) {
        if (!line.starts_with("pswp")) continue;  // two lines of some two hundred matter
        const auto tokens = split_blanks(line);
        if (tokens.size() != 2) continue;
        const auto value = to_u64(tokens[1]);
        if (!value) continue;
        if (tokens[0] == "pswpin") counters.swapped_in = *value * kPage;
        if (tokens[0] == "pswpout") counters.swapped_out = *value * kPage;
    }
    return counters;
}

SwapCounters read_swap_counters(const MachinePaths& machine) { return parse_vmstat(read_or_throw(machine, "vmstat")); }

// Words 5 and 9, counted from 0, are sectors read and sectors written. A line with fewer than ten
// words or a bad count is skipped, and a repeated name keeps its last line. For example, "8 0 sda
// 100 0 2048 ..." with 4096 at word 9 gives 1048576 bytes read and 2097152 written.
std::map<std::string, DiskCounters> parse_diskstats(std::string_view diskstats) {
    constexpr std::uint64_t kSector = 512;
    std::map<std::string, DiskCounters> disks;
    for (const std::string_view line : split_lines(diskstats)) {
        // major minor name reads merged sectors_read ms writes merged sectors_written ...
        const auto tokens = split_blanks(line);
        if (tokens.size() < 10) continue;
        const auto read = to_u64(tokens[5]);
        const auto written = to_u64(tokens[9]);
        if (!read || !written) continue;
        disks[std::string(tokens[2])] = DiskCounters{*read * kSector, *written * kSector};
    }
    return disks;
}

std::map<std::string, DiskCounters> read_disk_counters(const MachinePaths& machine) {
    return parse_diskstats(read_or_throw(machine, "diskstats"));
}

std::map<std::string, InterfaceCounters> parse_net_dev(std::string_view net_dev) {
    std::map<std::string, InterfaceCounters> interfaces;
    for (const std::string_view line : split_lines(net_dev)) {
        // "  eth0: rx_bytes rx_packets ... (8 receive columns) tx_bytes ..."; older kernels print no blank
        // after the colon, and the header lines have none.
        const std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos) continue;
        const auto name = split_blanks(line.substr(0, colon));
        const auto fields = split_blanks(line.substr(colon + 1));
        // The name part must be one word and at least nine fields must follow, so field 8, the
        // first transmit column, exists. For example, "eth0: 1500 10 0 0 0 0 0 0 2400 ..." gives
        // 1500 bytes received and 2400 sent.
        if (name.size() != 1 || fields.size() < 9) continue;
        const auto recv = to_u64(fields[0]);
        const auto sent = to_u64(fields[8]);
        if (!recv || !sent) continue;
        interfaces[std::string(name[0])] = InterfaceCounters{*recv, *sent};
    }
    return interfaces;
}

std::map<std::string, InterfaceCounters> read_interface_counters(const MachinePaths& machine) {
    return parse_net_dev(read_or_throw(machine, "net/dev"));
}

}  // namespace rigd::telemetry
