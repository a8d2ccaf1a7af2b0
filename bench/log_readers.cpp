// One dashboard tick of training-log reading: rigd's tail readers (get_loss + get_percentage_and_time, which read
// the logs from their end) against reading both logs whole, line by line, keeping the last matching lines.
// Both run over the same training.log and trainer_log.jsonl, grown in place to each size in turn.
//
//   rigd_bench_log_readers [--sizes 1,100,1000] [--ticks N] [--warmup W] [--whole-runs R] [--dir DIR]
//
// --sizes       file sizes in MB (10^6 bytes), each log grown to at least that size; default 1,100,1000
// --ticks       timed tail ticks per size (default 1000), after --warmup untimed ones (default 20)
// --whole-runs  timed whole-file readings per size of 100 MB or more (default 3); ten times as many below
// --dir         where the temporary tree goes (default the system's temporary folder); removed on every exit
//
// Aim: a tail tick under 1 ms (mean wall time) at every size, and flat in file size (mean at the largest
// size at most 1.5x the mean at the smallest). Exit status: 0 aim met, 1 missed, 2 setup failure,
// 130 interrupted.

#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/machine_paths.hpp"
#include "common/registries.hpp"
#include "common/settings.hpp"
#include "finetune/log_readers.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ft = rigd::finetune;
using Clock = std::chrono::steady_clock;

// Shape of the simulated training run: the same three values go to TrainingStateManager in run and
// into rate_of, so both ways of reading turn a step rate into the same token rate, 2 * 2048 * 2 =
// 8192 tokens per step.
constexpr long long kBatch = 2, kMaxLength = 2048, kGpus = 2;

// Set only from the signal handler, and a volatile sig_atomic_t is a type a handler may write; the
// work notices it only at check_interrupt calls.
volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

// Thrown instead of exiting so that the stack unwinds, ScratchDir's destructor removes the tree,
// and main maps it to status 130.
struct Interrupted {};
void check_interrupt() {
    if (g_interrupted) throw Interrupted{};
}

// ---- Scratch tree, removed on every exit ----

class ScratchDir {
public:
    // mkdtemp replaces the XXXXXX in the buffer in place, so the created folder's name is read
    // back from pattern.
    explicit ScratchDir(const fs::path& parent) {
        std::string pattern = (parent / "rigd-bench-logs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
        path_ = pattern;
    }
    // The error_code overload reports failure instead of throwing, so a destructor that runs
    // during an exception cannot terminate the program.
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Not copyable, so exactly one object owns the folder and removes it once.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders first and truncates, so rewriting a file leaves only the new
// text; any stream failure after the write becomes an exception.
void write_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// ---- Realistic log lines ----

// Deterministic pseudo-random numbers, so every run writes the same files.
struct Lcg {
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    // Advances a 64-bit linear congruential state, wrapping modulo 2^64, then keeps the top 53
    // bits, which a double holds exactly, and scales them so the result stays below 1.
    double next() {  // in [0, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

constexpr long long kTotalSteps = 20'000'000;  // enough that no size reaches the end of the run

// Splits whole seconds into hours, minutes and seconds: 3725 gives "1:02:05", and in tqdm style
// 125 gives "02:05", since that style drops the hour field while it is zero.
std::string clock_text(long long seconds, bool tqdm_style) {
    char buf[32];
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (tqdm_style && h == 0) {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    }
    return buf;
}

// Appends to a log kept open, in large writes, until it reaches a size.
class LogWriter {
public:
    // Opens in append mode, so each flush adds to the end; written_ counts only bytes written
    // through this object.
    explicit LogWriter(fs::path file) : file_(std::move(file)), out_(file_, std::ios::binary | std::ios::app) {
        if (!out_) throw std::runtime_error("cannot open " + file_.string());
    }
    // Counts buffered bytes too, so a grow_to loop stops at the target even before anything
    // reaches the file.
    long long size() const { return written_ + static_cast<long long>(buffer_.size()); }
    std::string& buffer() { return buffer_; }
    void maybe_flush() {
        // Writes once the buffer reaches 4 MiB (4 << 20 = 4,194,304 bytes), so growing a 1000 MB
        // log takes a few hundred large writes rather than one per step.
        if (buffer_.size() >= (4u << 20)) flush();
    }
    // Clears the buffer only after a successful write, so on failure the exception leaves the
    // unwritten text still buffered.
    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        out_.flush();
        if (!out_) throw std::runtime_error("cannot write " + file_.string());
        written_ += static_cast<long long>(buffer_.size());
        buffer_.clear();
    }

private:
    fs::path file_;
    std::ofstream out_;
    std::string buffer_;
    long long written_ = 0;
};

// training.log as a Hugging Face trainer run under a tqdm bar leaves it: a carriage-return refresh per step,
// a loss dictionary every 10 steps and a checkpoint save every 1000; each size ends just after a save, so the
// reader has to walk back over a few lines without a rate.
class TrainingLog {
public:
    explicit TrainingLog(fs::path file) : out_(std::move(file)) {}
    // Growth continues from the last step, so later, larger sizes extend the same file instead of
    // rewriting it; the interrupt check runs once per step.
    void grow_to(long long bytes) {
        while (out_.size() < bytes) {
            check_interrupt();
            step();
            out_.maybe_flush();
        }
        // The final save makes every size end with checkpoint lines, which carry no rate, after
        // the last progress refresh; the file may end a little past the requested size.
        save_checkpoint();
        out_.flush();
    }
    long long size() const { return out_.size(); }

private:
    void step() {
        ++step_;
        // Seconds per step drawn from [1.2, 1.5), which also feeds the elapsed clock and the
        // remaining-time estimate.
        const double sec_per_it = 1.2 + 0.3 * rng_.next();
        elapsed_ += sec_per_it;
        const double fraction = static_cast<double>(step_) / kTotalSteps;
        const int pct = static_cast<int>(fraction * 100);
        // Ten cells of full blocks and one partial block, as tqdm draws them.
        static const char* const kPartial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
        // Eighths of a ten-cell bar: at step 5,000,000, fraction is 0.25, eighths is 20, giving
        // two full blocks, the half block kPartial[4] and then padding.
        const int eighths = static_cast<int>(fraction * 80);
        std::string bar;
        for (int i = 0; i < eighths / 8; ++i) bar += "█";
        bar += kPartial[eighths % 8];
        // Pads to ten cells: in the 0.25 example, 10 - 2 - 1 = 7 spaces; a partial cell only
        // counts when eighths % 8 is not zero, since kPartial[0] is empty.
        bar.append(static_cast<std::size_t>(10 - eighths / 8 - (eighths % 8 ? 1 : 0)), ' ');
        // Remaining time here is the steps left times this step's rate, so it jumps with each
        // draw, unlike TrainerLog's projection.
        const long long remaining = static_cast<long long>((kTotalSteps - step_) * sec_per_it);
        char buf[256];
        const int n = std::snprintf(buf, sizeof buf, "\r%3d%%|%s| %lld/%lld [%s<%s, %5.2fs/it]", pct, bar.c_str(),
                                    step_, kTotalSteps, clock_text(static_cast<long long>(elapsed_), true).c_str(),
                                    clock_text(remaining, true).c_str(), sec_per_it);
        out_.buffer().append(buf, static_cast<std::size_t>(n));
        // Every tenth step a loss dictionary is added on its own line; the leading newline ends
        // the carriage-return refresh line before it.
        if (step_ % 10 == 0) {
            const int m = std::snprintf(
                buf, sizeof buf, "\n{'loss': %.4f, 'grad_norm': %.4f, 'learning_rate': %.4e, 'epoch': %.2f}\n",
                0.8 + 1.5 * rng_.next(), 0.2 + rng_.next(), 5e-5 * (1 - fraction), 3.0 * fraction);
            out_.buffer().append(buf, static_cast<std::size_t>(m));
        }
        // A checkpoint every 1000 steps, so long logs have many save blocks between progress
        // lines, not only at the end.
        if (step_ % 1000 == 0) save_checkpoint();
    }
    // The leading newline ends the pending refresh line; the three lines are formatted with the
    // current step count.
    void save_checkpoint() {
        char buf[512];
        const int n = std::snprintf(
            buf, sizeof buf,
            "\n[INFO|trainer.py:3705] 2024-05-01 10:00:00,123 >> Saving model checkpoint to "
            "/home/u/output/demo_run/checkpoint-%lld\n"
            "[INFO|configuration_utils.py:471] 2024-05-01 10:00:00,125 >> Configuration saved in "
            "/home/u/output/demo_run/checkpoint-%lld/config.json\n"
            "[INFO|modeling_utils.py:2590] 2024-05-01 10:00:03,456 >> Model weights saved in "
            "/home/u/output/demo_run/checkpoint-%lld/model.safetensors\n",
            step_, step_, step_);
        out_.buffer().append(buf, static_cast<std::size_t>(n));
    }

    LogWriter out_;
    Lcg rng_;
    long long step_ = 0;
    double elapsed_ = 0;
};

// trainer_log.jsonl as LLaMA-Factory writes it: one JSON object per logged step.
class TrainerLog {
public:
    explicit TrainerLog(fs::path file) : out_(std::move(file)) {}
    // Unlike TrainingLog, no closing record is added, so the file ends on the last full JSON line.
    void grow_to(long long bytes) {
        while (out_.size() < bytes) {
            check_interrupt();
            step();
            out_.maybe_flush();
        }
        out_.flush();
    }
    long long size() const { return out_.size(); }

private:
    void step() {
        ++step_;
        elapsed_ += 1.2 + 0.3 * rng_.next();
        const double fraction = static_cast<double>(step_) / kTotalSteps;
        // Projects total time from the pace so far and subtracts elapsed: at fraction 0.0001 with
        // 1300 s elapsed, total is 13,000,000 s and remaining 12,998,700 s.
        const long long remaining = static_cast<long long>(elapsed_ / fraction - elapsed_);
        char buf[384];
        const int n = std::snprintf(
            buf, sizeof buf,
            "{\"current_steps\": %lld, \"total_steps\": %lld, \"loss\": %.4f, \"learning_rate\": %.4e, "
            "\"epoch\": %.2f, \"percentage\": %.2f, \"elapsed_time\": \"%s\", \"remaining_time\": \"%s\"}\n",
            step_, kTotalSteps, 0.8 + 1.5 * rng_.next(), 5e-5 * (1 - fraction), 3.0 * fraction, fraction * 100,
            clock_text(static_cast<long long>(elapsed_), false).c_str(), clock_text(remaining, false).c_str());
        out_.buffer().append(buf, static_cast<std::size_t>(n));
    }

    LogWriter out_;
    Lcg rng_;
    long long step_ = 0;
    double elapsed_ = 0;
};

// ---- What one tick gives, read either way ----

struct TickResult {
    long long current_steps = 0;
    double loss = 0;
    // Kept as JSON values, so same() compares them with whatever type each reader produced, number
    // or string.
    json::value percentage;
    json::value remaining_time;
    double tokens = 0;
};

// One dashboard tick through the readers; a missing loss becomes an exception, which run's caller
// turns into status 2.
TickResult tail_tick(const rigd::Settings& settings) {
    const auto loss = ft::get_loss(settings);
    if (!loss) throw std::runtime_error("get_loss gave nothing (see the diagnostics above)");
    ft::ProgressRecord progress = ft::get_percentage_and_time(settings);
    return {loss->current_steps, loss->loss, std::move(progress.percentage), std::move(progress.remaining_time),
            progress.tokens};
}

// The readers' rules for a rate, applied to the last line that names a rate unit.
std::optional<double> decimal(std::string_view text) {
    double value = 0;
    // Fixed notation only, and the whole text must be used, so "1.2.3" or an empty span gives
    // nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}
// Digits and dots only: a sign or exponent ends the number scan in rate_of.
bool is_rate_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }
std::optional<double> rate_of(std::string_view line) {
    // Tokens per step across all GPUs: 2 * 2048 * 2 = 8192.
    const double per_step = static_cast<double>(kBatch * kMaxLength * kGpus);
    for (const std::string_view unit : {std::string_view("it/s"), std::string_view("s/it")}) {
        // Scans each occurrence of the unit, widening backwards over digits and dots to find the
        // number written just before it.
        for (std::size_t pos = line.find(unit); pos != std::string_view::npos; pos = line.find(unit, pos + 1)) {
            std::size_t start = pos;
            while (start > 0 && is_rate_char(line[start - 1])) --start;
            // The unit has no number directly before it, so the next occurrence is tried.
            if (start == pos) continue;
            const auto number = decimal(line.substr(start, pos - start));
            // For "2.50it/s" this gives 8192 * 2.5 = 20480 tokens/s; for "1.25s/it" the next line
            // gives 8192 / 1.25 = 6553.6, a zero seconds-per-step rate being skipped to avoid
            // dividing by zero.
            if (number && unit == "it/s") return per_step * *number;
            if (number && *number != 0) return per_step / *number;
            break;
        }
    }
    // The label includes the quote, colon and space, so the number must follow it directly; the
    // per-GPU figure is multiplied by kGpus.
    constexpr std::string_view label = "'tokens_per_gpu/sec': ";
    for (std::size_t pos = line.find(label); pos != std::string_view::npos; pos = line.find(label, pos + 1)) {
        std::size_t end = pos + label.size();
        while (end < line.size() && is_rate_char(line[end])) ++end;
        if (end == pos + label.size()) continue;
        if (const auto number = decimal(line.substr(pos + label.size(), end - pos - label.size()))) {
            return *number * kGpus;
        }
        break;
    }
    return std::nullopt;
}

// A cheap substring test run before rate_of, so most lines skip the number scanning.
bool names_a_rate(std::string_view line) {
    return line.find("it/s") != std::string_view::npos || line.find("s/it") != std::string_view::npos ||
           line.find("tokens_per_gpu/sec") != std::string_view::npos;
}

// The naive way: every line of both files, keeping the last that matters, then the same parsing.
TickResult whole_tick(const fs::path& training_log, const fs::path& trainer_log) {
    // Holds only the last refresh piece that both names a unit and yields a rate, matching what a
    // reader from the end would settle on.
    std::string last_rate_line;
    {
        std::ifstream in(training_log, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + training_log.string());
        std::string line;
        long long n = 0;
        while (std::getline(in, line)) {
            // Checks for interruption once every 65,536 lines, keeping the cost of the check out
            // of the timing.
            if ((++n & 0xffff) == 0) check_interrupt();
            // A progress bar's carriage-return refreshes are lines of their own.
            std::string_view rest(line);
            // Steps past each carriage return; when no return is left, the break below leaves
            // before cut + 1 would overflow from npos.
            for (std::size_t cut; !rest.empty(); rest.remove_prefix(std::min(cut + 1, rest.size()))) {
                cut = rest.find('\r');
                const std::string_view piece = rest.substr(0, cut);
                if (names_a_rate(piece) && rate_of(piece)) last_rate_line.assign(piece);
                if (cut == std::string_view::npos) break;
            }
        }
    }
    std::string last_record;
    {
        std::ifstream in(trainer_log, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + trainer_log.string());
        std::string line;
        long long n = 0;
        while (std::getline(in, line)) {
            if ((++n & 0xffff) == 0) check_interrupt();
            // Keeps the last line with any non-blank character; swap avoids copying, and getline
            // overwrites whatever was swapped into line.
            if (line.find_first_not_of(" \t\r\n") != std::string::npos) last_record.swap(line);
        }
    }
    // Throws if the last record is empty or not a JSON object, which run's caller reports with
    // status 2.
    const json::object record = json::parse(last_record).as_object();
    TickResult result{record.at("current_steps").to_number<long long>(), record.at("loss").to_number<double>(),
                      record.at("percentage"), record.at("remaining_time"), 0};
    // Tokens stay 0 when no line in training.log yielded a rate.
    if (const auto rate = rate_of(last_rate_line)) result.tokens = *rate;
    return result;
}

// Exact equality, doubles included, which holds only if both ways parse the very same text.
bool same(const TickResult& a, const TickResult& b) {
    return a.current_steps == b.current_steps && a.loss == b.loss && a.percentage == b.percentage &&
           a.remaining_time == b.remaining_time && a.tokens == b.tokens;
}

std::string describe(const TickResult& r) {
    std::ostringstream out;
    out << "steps " << r.current_steps << ", loss " << r.loss << ", percentage " << json::serialize(r.percentage)
        << ", remaining " << json::serialize(r.remaining_time) << ", tokens/s " << r.tokens;
    return out.str();
}

// ---- Clocks ----

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Busy time of the whole machine from /proc/stat, to tell how much other processes took meanwhile.
double machine_busy_seconds() {
    // The first line of /proc/stat is the machine-wide "cpu" total, in clock ticks.
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // Idle and iowait are read to consume their fields but are left out of busy time; dividing by
    // the tick rate gives seconds.
    return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Timing {
    int runs = 0;
    double wall_mean = 0, wall_median = 0, wall_p95 = 0, cpu_mean = 0, others_cpu = 0, span = 0;
};

// Runs must be at least 1, which the option ranges ensure, since the means divide by it and the
// percentiles index the sorted vector.
template <class F>
Timing time_runs(int runs, F&& run) {
    std::vector<double> walls;
    walls.reserve(static_cast<std::size_t>(runs));
    const double busy0 = machine_busy_seconds();
    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        check_interrupt();
        const auto t0 = Clock::now();
        run();
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    Timing t;
    t.runs = runs;
    t.span = std::chrono::duration<double>(Clock::now() - start).count();
    const double own_cpu = cpu_seconds() - cpu0;
    t.cpu_mean = own_cpu / runs;
    // Machine busy time minus this process's own CPU time estimates what other processes used;
    // clamped at zero because /proc/stat counts in coarse ticks and the difference can come out
    // slightly negative.
    t.others_cpu = std::max(0.0, machine_busy_seconds() - busy0 - own_cpu);
    double sum = 0;
    for (double w : walls) sum += w;
    t.wall_mean = sum / runs;
    std::sort(walls.begin(), walls.end());
    t.wall_median = walls[walls.size() / 2];
    // Index 95% of the way up, capped at the last: with 1000 runs it is element 950, and with 3
    // runs min(2, 2) picks the slowest.
    t.wall_p95 = walls[std::min(walls.size() - 1, walls.size() * 95 / 100)];
    return t;
}

std::string fmt(double seconds) {
    char buf[32];
    // Picks a unit by magnitude: 0.00042 s prints "420.0 us", 0.25 s prints "250.00 ms".
    if (seconds < 1e-3) {
        std::snprintf(buf, sizeof buf, "%.1f us", seconds * 1e6);
    } else if (seconds < 1) {
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    }
    return buf;
}

std::string size_text(long long bytes) {
    char buf[32];
    // Decimal units, matching the MB of --sizes: 1,000,000,000 bytes and up print as GB.
    if (bytes >= 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    }
    return buf;
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "rigd_bench_log_readers: " << why
              << "\nusage: rigd_bench_log_readers [--sizes MB,MB,...] [--ticks N] [--warmup W] [--whole-runs R]"
                 " [--dir DIR]\n";
    // Exits with status 2, the setup-failure status, before any scratch folder exists.
    std::exit(2);
}

int parse_int(std::string_view text, int low, int high, std::string_view option) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number within [low, high]; empty text, as from "1,,5" in --sizes,
    // fails here too.
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        usage(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
              std::to_string(high));
    }
    return value;
}

struct Row {
    long long training_bytes = 0, trainer_bytes = 0;
    Timing tail, whole;
};

int run(const std::vector<int>& sizes_mb, int ticks, int warmup, int whole_runs, const fs::path& parent) {
    // sizes_mb is sorted and deduplicated in main, so the last entry is the largest.
    const long long largest = static_cast<long long>(sizes_mb.back()) * 1'000'000;
    struct statvfs vfs {};
    if (::statvfs(parent.c_str(), &vfs) != 0) throw std::runtime_error("cannot stat " + parent.string());
    const double free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    // Room for both logs at the largest size plus 1 GB of margin: at 1000 MB this asks for 3 GB
    // free.
    if (free_bytes < 2.0 * static_cast<double>(largest) + 1e9) {
        std::cerr << "not enough room in " << parent << ": " << size_text(static_cast<long long>(free_bytes))
                  << " free, " << size_text(2 * largest + 1'000'000'000) << " wanted\n";
        return 2;
    }

    ScratchDir dir(parent);
    const fs::path tree = dir.path() / "tree";
    const fs::path run_dir = dir.path() / "run";
    const fs::path training_log = tree / "src/lib/log/training.log";
    const fs::path trainer_log = run_dir / "output/trainer_log.jsonl";
    // The script's --output_dir names run_dir/output, the folder trainer_log.jsonl is written in.
    write_file(tree / "run_training.sh",
               "#!/bin/bash\nEXPERIMENT_NAME=\"demo run\"\ndeepspeed --num_gpus 2 \\\n    --num_nodes 1 \\\n"
               "    /opt/LLaMA-Factory/src/train.py \\\n    --stage sft \\\n    --dataset_dir /home/u/data \\\n"
               "    --dataset \"sets/alpaca_zh\" \\\n    --output_dir \"" +
                   (run_dir / "output").string() +
                   "/\" \\\n    --deepspeed \"/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json\" & echo $! > "
                   "/tmp/pid.txt\n");
    fs::create_directories(training_log.parent_path());
    fs::create_directories(trainer_log.parent_path());
    // The scratch tree is the root the settings see, with a separate home folder under the same
    // scratch directory.
    const rigd::Settings settings(false, tree, dir.path() / "home", rigd::MachinePaths{}, "local");
    rigd::TrainingStateManager::set_batch_and_length(kBatch, kMaxLength);
    rigd::TrainingStateManager::set_num_training_gpu(kGpus);
    std::cout << "scratch tree: " << dir.path() << "\n";

    TrainingLog training(training_log);
    TrainerLog trainer(trainer_log);
    std::vector<Row> rows;
    // Sizes ascend, so each pass only appends to the logs written by the pass before.
    for (const int mb : sizes_mb) {
        const long long bytes = static_cast<long long>(mb) * 1'000'000;
        const auto g0 = Clock::now();
        training.grow_to(bytes);
        trainer.grow_to(bytes);
        Row row;
        // Real sizes are reported, since growth stops at step boundaries and the final save goes
        // past the target.
        row.training_bytes = static_cast<long long>(fs::file_size(training_log));
        row.trainer_bytes = static_cast<long long>(fs::file_size(trainer_log));
        std::cout << "\n== training.log " << size_text(row.training_bytes) << ", trainer_log.jsonl "
                  << size_text(row.trainer_bytes) << " (written in "
                  << fmt(std::chrono::duration<double>(Clock::now() - g0).count()) << ")\n";

        // Both ways must read the same values before their costs mean anything.
        rigd::TrainingStateManager::set_tokens_per_sec(-1);
        // Tokens per second is set to -1 beforehand, then one tick each way is taken and compared.
        const TickResult tail = tail_tick(settings);
        const TickResult whole = whole_tick(training_log, trainer_log);
        std::cout << "   tail:  " << describe(tail) << "\n   whole: " << describe(whole) << "\n";
        if (!same(tail, whole)) {
            std::cerr << "the two ways read different values; figures not taken\n";
            return 2;
        }

        // Untimed ticks first, so the file pages and reader state are already in place for the
        // timed ones.
        for (int i = 0; i < warmup; ++i) tail_tick(settings);
        double sink = 0;
        row.tail = time_runs(ticks, [&] { sink += tail_tick(settings).loss; });
        // Sizes under 100 MB get ten times as many whole readings, since each one is quick.
        const int runs = mb < 100 ? whole_runs * 10 : whole_runs;
        row.whole = time_runs(runs, [&] { sink += whole_tick(training_log, trainer_log).loss; });
        // Using the summed losses gives the timed calls a visible result.
        if (sink == 42.0) std::cout << "";  // keeps the results alive
        // The pair holds a reference to each Timing in row, so nothing is copied to print it.
        for (const auto& [name, t] : {std::pair<const char*, const Timing&>{"tail ", row.tail}, {"whole", row.whole}}) {
            std::cout << "   " << name << " x" << t.runs << ": wall mean " << fmt(t.wall_mean) << ", median "
                      << fmt(t.wall_median) << ", p95 " << fmt(t.wall_p95) << "; CPU " << fmt(t.cpu_mean)
                      << " per tick; other processes took " << fmt(t.others_cpu) << " CPU over " << fmt(t.span)
                      << "\n";
        }
        rows.push_back(row);
    }

    std::cout << "\nper tick (get_loss + get_percentage_and_time)  |  whole files read line by line\n";
    std::printf("%-10s %-10s | %10s %10s %10s %10s | %10s %10s | %9s %9s\n", "training", "trainer", "tail wall",
                "median", "p95", "tail CPU", "whole wall", "whole CPU", "wall x", "CPU x");
    for (const Row& r : rows) {
        // Ratios of whole to tail: the CPU ratio floors the tail time at 1e-9 s so a tick too
        // short to register does not divide by zero.
        std::printf("%-10s %-10s | %10s %10s %10s %10s | %10s %10s | %8.0fx %8.0fx\n",
                    size_text(r.training_bytes).c_str(), size_text(r.trainer_bytes).c_str(),
                    fmt(r.tail.wall_mean).c_str(), fmt(r.tail.wall_median).c_str(), fmt(r.tail.wall_p95).c_str(),
                    fmt(r.tail.cpu_mean).c_str(), fmt(r.whole.wall_mean).c_str(), fmt(r.whole.cpu_mean).c_str(),
                    r.whole.wall_mean / r.tail.wall_mean, r.whole.cpu_mean / std::max(r.tail.cpu_mean, 1e-9));
    }

    bool under = true;
    // Every size must pass, so one slow size fails the aim.
    for (const Row& r : rows) under = under && r.tail.wall_mean < 1e-3;
    // Smallest to largest mean; with a single size the ratio is 1 and flatness passes.
    const double growth = rows.back().tail.wall_mean / rows.front().tail.wall_mean;
    const bool flat = growth <= 1.5;
    std::printf("\naim: tail tick under 1 ms at every size: %s (largest mean %s)\n", under ? "PASS" : "FAIL",
                fmt(rows.back().tail.wall_mean).c_str());
    std::printf("aim: flat in file size (largest / smallest mean <= 1.5): %s (%.2fx)\n", flat ? "PASS" : "FAIL",
                growth);
    std::cout << "removing " << dir.path() << "\n";
    return under && flat ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{1, 100, 1000};
    int ticks = 1000, warmup = 20, whole_runs = 3;
    fs::path parent = fs::temp_directory_path();
    // Each option consumes the next argument through value, which advances i.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A missing value after the last option exits through usage instead of reading past argv.
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage("missing value after " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--sizes") {
            sizes.clear();
            std::string_view list = value();
            // Splits on commas; a trailing comma leaves an empty list and ends the loop, while an
            // empty middle piece fails in parse_int.
            while (!list.empty()) {
                const std::size_t comma = list.find(',');
                sizes.push_back(parse_int(list.substr(0, comma), 1, 4000, "--sizes"));
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            }
            if (sizes.empty()) usage("--sizes needs at least one size");
        } else if (arg == "--ticks") {
            ticks = parse_int(value(), 1, 100000, arg);
        } else if (arg == "--warmup") {
            warmup = parse_int(value(), 0, 10000, arg);
        } else if (arg == "--whole-runs") {
            whole_runs = parse_int(value(), 1, 20, arg);
        } else if (arg == "--dir") {
            parent = value();
        } else {
            usage("unknown argument " + std::string(arg));
        }
    }
    // Ascending and unique, so growth is strictly forward and the first and last rows are the
    // smallest and largest sizes.
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

    // Both signals only set the flag; the work stops at its next check_interrupt.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // By the time a catch runs, run's ScratchDir has been destroyed, so the tree is gone whichever
    // way run ends.
    try {
        return run(sizes, ticks, warmup, whole_runs, parent);
    } catch (const Interrupted&) {
        std::cerr << "interrupted; scratch tree removed\n";
        return 130;
    } catch (const std::exception& error) {
        std::cerr << "rigd_bench_log_readers: " << error.what() << "\n";
        return 2;
    }
}
