/*
 * Keeps schedule.json, which books at most one fine-tuning window, and holds the two periodic
 * checks that act on it. Every read-change-write of the file holds one process-wide mutex. The
 * start check loads an active record and works out its window: fixed timestamps, or today's date
 * with daily times. Inside that window, when the record's kind of run is idle and the one-run
 * claim is free, it prepares the run, writes the record back and runs it outside the lock. The
 * stop check, once the window is past, clears the running mark and signals the run to stop. It
 * then reads the trainer log's last percentage and either books a resume from the highest
 * checkpoint or ends the booking.
 */
#include "finetune/scheduler.hpp"


#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/registries.hpp"
#include "common/text_file.hpp"
#include "finetune/run_claim.hpp"
#include "finetune/training_run.hpp"
#include "http/records.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Checks run on two threads and the routes on the worker pool; one lock keeps each read-change-write whole.
std::mutex& schedule_file_mutex() {
    // A function-local static is initialised once, even when both check threads reach it first
    // together.
    static std::mutex mutex;
    return mutex;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1..12; the caller's range test short-circuits before this call.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// "%Y-%m-%d %H:%M:%S" as local time, read as strptime reads it: a four-digit year, the other fields one or two
// digits; an impossible date or time reads as nothing.
std::optional<std::time_t> read_local_time(std::string_view text) {
    std::size_t pos = 0;
    // Reads at most max_digits digits and succeeds when at least min_digits were read, so
    // "2025-4-1 9:05:00" reads.
    const auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
        std::size_t count = 0;
        int value = 0;
        while (count < max_digits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos++] - '0');
            ++count;
        }
        out = value;
        return count >= min_digits;
    };
    // pos advances even on a mismatch, which does no harm because any failure ends the parse.
    const auto literal = [&](char c) { return pos < text.size() && text[pos++] == c; };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const bool read = number(4, 4, year) && literal('-') && number(1, 2, month) && literal('-') &&
                      number(1, 2, day) && literal(' ') && number(1, 2, hour) && literal(':') &&
                      number(1, 2, minute) && literal(':') && number(1, 2, second) && pos == text.size();
    // Calendar check, e.g. "2025-02-29 10:00:00" reads as nothing while "2024-02-29 10:00:00"
    // reads.
    if (!read || year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide from the local zone whether daylight saving applies at that time.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

std::string local_date_text(TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's tm instead of a shared static buffer, which matters because
    // both check threads call this.
    localtime_r(&seconds, &local);
    char text[32];
    // strftime answers the number of characters written, so the string is exactly the date, e.g.
    // "2025-04-11".
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

// Only a JSON true counts; a string "true" or the number 1 reads as false.
bool flag(const bj::object& record, std::string_view name) {
    const bj::value* value = record.if_contains(name);
    return value != nullptr && value->is_bool() && value->get_bool();
}

std::optional<std::string_view> text_member(const bj::object& record, std::string_view name) {
    const bj::value* value = record.if_contains(name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // The view points into the record's string and is valid only while the record lives unchanged.
    return std::string_view(value->get_string());
}

// Bounds in seconds since the epoch: the default start lies beyond what a system_clock time point can hold.
struct Window {
    std::time_t start;
    std::time_t end;
};

double seconds_since_epoch(TimePoint when) {
    // Fractional seconds are kept, so 09:00:00.5 compares as after a start of 09:00:00.
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// A daily window is today's date with the record's times of day, so one that crosses midnight never holds.
Window schedule_window(const bj::object& record, TimePoint now) {
    // A one-time bound that is missing, not 19 characters long, or unreadable falls back to its
    // default.
    if (!flag(record, "schedule_is_repeat")) {
        return {parse_timestamp(text_member(record, "schedule_start_time"), kDefaultScheduleStart),
                parse_timestamp(text_member(record, "schedule_end_time"), kDefaultScheduleEnd)};
    }
    const std::string today = local_date_text(now);
    const auto daily_bound = [&](std::string_view name) {
        const auto time_of_day = text_member(record, name);
        // e.g. today "2025-04-11" with "08:30:00" reads "2025-04-11 08:30:00" as local time.
        const auto when = time_of_day ? read_local_time(today + " " + std::string(*time_of_day)) : std::nullopt;
        // Unlike one-time bounds, a missing or malformed daily time throws instead of taking a
        // default.
        if (!when) {
            throw std::runtime_error(std::string(name) + " is not a local time of day in the form %H:%M:%S: " +
                                     (time_of_day ? std::string(*time_of_day) : std::string("(none)")));
        }
        return *when;
    };
    return {daily_bound("schedule_repeat_start_time"), daily_bound("schedule_repeat_end_time")};
}

// The file's content when it books an active schedule, nothing when it books none; throws when it cannot be
// read as a schedule at all.
std::optional<bj::value> load_active_schedule(const fs::path& file) {
    // Throws when the file is missing, unreadable or not JSON.
    bj::value content = read_schedule_file(file);
    // An empty object or an empty array is how an unbooked file reads: nothing is active.
    if ((content.is_object() && content.get_object().empty()) || (content.is_array() && content.get_array().empty())) {
        return std::nullopt;
    }
    if (!content.is_object()) throw std::runtime_error("The schedule file does not hold a JSON object");
    const bj::value* list = content.get_object().if_contains("finetune_schedule");
    if (list == nullptr) return std::nullopt;  // an empty record: not active
    if (!list->is_array()) throw std::runtime_error("finetune_schedule in the schedule file is not a list");
    // A missing list means no booking, but a list that exists and is empty is an error.
    if (list->get_array().empty()) throw std::runtime_error("finetune_schedule in the schedule file holds no record");
    if (!list->get_array()[0].is_object()) throw std::runtime_error("The schedule record is not a JSON object");
    // Only a JSON true in is_schedule makes a booking active; the stop check sets it false when a
    // run completes.
    if (!flag(list->get_array()[0].get_object(), "is_schedule")) return std::nullopt;
    return content;
}

bj::object& first_record(bj::value& content) {
    // get_object and get_array do no kind check, so call this only on content that
    // load_active_schedule answered, which checked this whole path.
    return content.get_object()["finetune_schedule"].get_array()[0].get_object();
}

// The LLM run the record books, always on this machine alone. Read with the start request's own rules, so a
// record that could not make a run fails the check before anything is written or started.
FinetuneConfigDTO scheduled_run_request(const bj::object& record) {
    // The run request is read from a copy, so nulling and forcing fields here never reaches the
    // file.
    bj::object fields = record;
    const bj::value* checkpoint = fields.if_contains("resume_from_checkpoint");
    // The stop check writes null when no checkpoint was found; the request needs text, so null
    // becomes "".
    if (checkpoint != nullptr && checkpoint->is_null()) fields["resume_from_checkpoint"] = "";
    // Multi-node settings in the record are overridden: a scheduled run always runs on this
    // machine alone.
    fields["is_multinode"] = false;
    fields["multinode_info"] = bj::array();
    fields["is_tp"] = false;
    return read_scheduled_request<FinetuneConfigDTO>(std::move(fields));
}

// The registry of the record's kind of run.
struct RunRegistry {
    // Pointers to the registry's static functions, so one value stands for either kind of run.
    bool (*running)();
    void (*set_running)(bool);
    StopSignalPtr (*stop_signal)();
    std::optional<std::string> (*last_output_dir)();
};

template <class Registry>
constexpr RunRegistry registry_of() {
    return {Registry::get_training_running, Registry::set_training_running, Registry::get_stop_training_event,
            Registry::get_last_output_dir};
}

RunRegistry registry_for(const bj::object& record) {
    // A record without is_multinode is multimodal; LLM records always carry it.
    return is_multimodal_schedule(record) ? registry_of<LMMTrainingStateManager>()
                                          : registry_of<TrainingStateManager>();
}

// The folder of the run the schedule stopped: the resumed checkpoint's run, else the last run's folder.
fs::path scheduled_run_directory(const bj::object& record, const RunRegistry& registry) {
    if (flag(record, "is_resume")) {
        const auto checkpoint = text_member(record, "resume_from_checkpoint");
        if (!checkpoint) throw std::runtime_error("The schedule record resumes but names no checkpoint folder");
        // e.g. "/runs/exp/2025-04-11-09-00-00/output/checkpoint-300/" loses its trailing "/" and
        // then goes up two levels to "/runs/exp/2025-04-11-09-00-00"; without the strip, the first
        // parent_path would only remove the empty name after the slash.
        std::string folder(*checkpoint);
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        return fs::path(folder).parent_path().parent_path();
    }
    // The registry's last folder is preferred; the record's output_dir is used only when the
    // registry has none.
    if (auto last = registry.last_output_dir()) return *last;
    const auto output_dir = text_member(record, "output_dir");
    if (!output_dir) throw std::runtime_error("The schedule record names no output_dir");
    return std::string(*output_dir);
}

// The `percentage` of the last line of a trainer log, as the number it was written as.
bj::value last_logged_percentage(const fs::path& trainer_log) {
    std::ifstream in(trainer_log, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the trainer log " + trainer_log.string());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // One trailing newline is dropped, so a log ending in '\n' still yields its last written line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    // e.g. "A\nB" has its last '\n' at 1, giving "B"; with no newline the whole text is the line.
    const std::string_view last_line = std::string_view(text).substr(start == std::string::npos ? 0 : start + 1);
    boost::system::error_code ec;
    const bj::value line = rigd::json::parse(last_line, ec);
    if (ec) throw std::runtime_error("The last line of " + trainer_log.string() + " is not JSON: " + ec.message());
    const bj::value* percentage = line.is_object() ? line.get_object().if_contains("percentage") : nullptr;
    if (percentage == nullptr || !percentage->is_number()) {
        throw std::runtime_error("The last line of " + trainer_log.string() + " has no numeric percentage");
    }
    // The number keeps its JSON kind, integer or double, so the file records it as the log wrote
    // it.
    return *percentage;
}

// The digits after "checkpoint-", without leading zeros; absent for other names.
std::optional<std::string> checkpoint_number(const std::string& name) {
    static constexpr std::string_view kPrefix = "checkpoint-";
    // compare with a count also handles names shorter than the prefix, which simply do not match.
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    std::size_t end = kPrefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == kPrefix.size()) return std::nullopt;
    std::string digits = name.substr(kPrefix.size(), end - kPrefix.size());
    // At least one digit is kept: "checkpoint-0042" gives "42" and "checkpoint-000" gives "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return digits;
}

// Digit texts compared as numbers of any size.
bool greater_number(const std::string& a, const std::string& b) {
    // This relies on no leading zeros: "100" beats "99" on length, and equal lengths compare as
    // text.
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

struct BestCheckpoint {
    std::optional<std::string> number;
    std::optional<std::string> path;
};

// Top-down: a folder's own subfolders count before anything deeper; links to folders count but are not entered.
void walk_checkpoints(const fs::path& folder, BestCheckpoint& best) {
    std::vector<fs::directory_entry> subfolders;
    std::error_code ec;
    // The error_code overloads never throw: an unreadable folder simply ends its own listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // is_directory follows links, so a link to a folder is counted as a subfolder.
        if (it->is_directory(kind)) subfolders.push_back(*it);
    }
    // Sorting by name makes ties deterministic: with "checkpoint-05" and "checkpoint-5" both
    // meaning 5, the first in name order is kept.
    std::sort(subfolders.begin(), subfolders.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : subfolders) {
        const auto number = checkpoint_number(entry.path().filename().string());
        // Only a strictly greater number replaces the best, so shallower and earlier folders win
        // ties.
        if (number && (!best.number || greater_number(*number, *best.number))) {
            best.number = number;
            best.path = entry.path().string();
        }
    }
    for (const auto& entry : subfolders) {
        std::error_code kind;
        // Links are not entered, so a link pointing back up the tree cannot make the walk loop.
        if (!entry.is_symlink(kind)) walk_checkpoints(entry.path(), best);
    }
}

}  // namespace

fs::path schedule_file_path(const Settings& settings) {
    // The file sits in the folder named by the fine-tuning setting default_config_path.
    return fs::path(settings.load_finetune_path("default_config_path").value()) / "schedule.json";
}

ScheduleContext make_schedule_context(const Settings& settings, RunServices& run_services,
                                      PrepareScheduledRun prepare_multimodal) {
    // run_services is captured by reference and must outlive the context and every run it starts.
    RunTraining run_training = [&run_services](FinetuneConfigDTO request) {
        return run(run_services, std::move(request));
    };
    return ScheduleContext{schedule_file_path(settings), system_clock(), std::move(run_training),
                           std::move(prepare_multimodal)};
}

bool is_multimodal_schedule(const bj::object& record) { return !record.contains("is_multinode"); }

std::string scheduled_request_errors(const http::FieldErrors& errors) {
    std::string text = "The schedule record cannot start a run:";
    for (const auto& error : errors) {
        std::string field;
        for (const bj::value& part : error.loc) {
            if (!field.empty()) field += '.';
            // Parts of loc that are not strings, such as list indexes, are serialized, e.g.
            // ["multinode_info", 0, "ip"] gives "multinode_info.0.ip".
            field += part.is_string() ? std::string(part.get_string()) : bj::serialize(part);
        }
        text += " " + field + ": " + error.msg + ";";
    }
    // Drops the final ';'; with no errors it drops the heading's ':' instead.
    text.pop_back();
    return text;
}

bj::value read_schedule_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the schedule file " + file.string());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code ec;
    bj::value content = rigd::json::parse(text, ec);
    if (ec) throw std::runtime_error("The schedule file " + file.string() + " is not JSON: " + ec.message());
    return content;
}

void write_schedule_file(const fs::path& file, const bj::value& content) {
    replace_file_atomically(file, rigd::json::dump(content, rigd::json::TextForm::indented(4)));
}

void set_schedule(const fs::path& file, const bj::object& record) {
    // The file always holds exactly one record, so a new booking replaces the old one whatever its
    // state.
    const bj::value content = bj::object{{"finetune_schedule", bj::array{record}}};
    std::lock_guard lock(schedule_file_mutex());
    write_schedule_file(file, content);
}

void set_schedule(const fs::path& file, const FinetuneScheduleRecord& record) {
    // to_json follows the described members, so the base record's members come first, in file
    // order.
    set_schedule(file, http::to_json(record).as_object());
}

FinetuneScheduleRecord make_schedule_record(const FinetuneScheduleDTO& request,
                                            std::vector<bj::value> multinode_info_as_sent) {
    FinetuneScheduleRecord record;
    set_schedule_members(record, request);
    record.is_multinode = request.is_multinode;
    record.multinode_info = std::move(multinode_info_as_sent);
    record.is_tp = request.is_tp;
    return record;
}

std::time_t parse_timestamp(std::optional<std::string_view> text, std::string_view default_text) {
    // 19 characters is the length of "YYYY-MM-DD HH:MM:SS"; a shorter form such as "2025-4-1
    // 9:00:00" falls back to the default even though read_local_time would accept it.
    if (text && text->size() == 19) {
        if (const auto when = read_local_time(*text)) return *when;
    }
    // The default must itself read as a time, or value() throws.
    return read_local_time(default_text).value();
}

std::optional<std::string> get_max_checkpoint_folder(const fs::path& folder) {
    BestCheckpoint best;
    walk_checkpoints(folder, best);
    // Answers nothing when no "checkpoint-N" folder exists anywhere below the folder.
    return best.path;
}

bool schedule_window_open(const fs::path& file, TimePoint now) {
    // Any failure, whether reading the file or working out the window, reads as a closed window.
    try {
        std::lock_guard lock(schedule_file_mutex());
        std::optional<bj::value> content = load_active_schedule(file);
        if (!content) return false;
        const Window window = schedule_window(first_record(*content), now);
        const double seconds = seconds_since_epoch(now);
        // The window includes both of its ends.
        return seconds >= window.start && seconds <= window.end;
    } catch (const std::exception&) {
        return false;
    }
}

asio::awaitable<void> check_schedule_and_run_finetune(const ScheduleContext& context) {
    ScheduledRun scheduled;
    RunRegistry registry{};
    // The claim is declared outside the locked block, so it is held through the whole run and
    // released when the coroutine ends.
    std::optional<TrainingRunClaim> claim;
    {
        // The lock covers deciding and writing only; it is released before the run, so the stop
        // check and the routes can use the file meanwhile.
        std::lock_guard lock(schedule_file_mutex());
        std::optional<bj::value> content = load_active_schedule(context.schedule_file);
        if (!content) co_return;
        bj::object& record = first_record(*content);
        const TimePoint now = context.now();
        const Window window = schedule_window(record, now);
        const double seconds = seconds_since_epoch(now);
        if (seconds < window.start || seconds > window.end) co_return;
        registry = registry_for(record);
        // A run of this kind is already going, or a run that finished inside this window is still
        // marked running.
        if (registry.running()) co_return;
        const bool multimodal = is_multimodal_schedule(record);
        // Without a multimodal preparer, multimodal bookings are skipped rather than failed.
        if (multimodal && !context.prepare_multimodal) co_return;
        // A run started by hand is still ending: the next check, a minute later, finds the way clear.
        claim.emplace();
        if (!*claim) co_return;
        // A missing or non-boolean is_resume is written back as false.
        if (!flag(record, "is_resume")) record["is_resume"] = false;
        if (multimodal) {
            // Preparing may throw; the file is then left unwritten and the claim is released as
            // the coroutine unwinds.
            scheduled = context.prepare_multimodal(record);
        } else {
            scheduled = [&context, request = scheduled_run_request(record)]() mutable {
                return context.run_training(std::move(request));
            };
        }
        // The file is written only once the run has been prepared, so a record that cannot make a
        // run leaves the file as it was.
        write_schedule_file(context.schedule_file, *content);
    }
    // The start thread stays busy until the run ends; the stop check carries on from its own
    // thread.
    co_await scheduled();
    // Marked running until the stop check after the window clears it, so a run that finished early is not
    // started again inside the same window.
    registry.set_running(true);
}

asio::awaitable<void> check_schedule_and_stop_finetune(const ScheduleContext& context) {
    std::lock_guard lock(schedule_file_mutex());
    std::optional<bj::value> content = load_active_schedule(context.schedule_file);
    if (!content) co_return;
    bj::object& record = first_record(*content);
    const TimePoint now = context.now();
    const Window window = schedule_window(record, now);
    const double seconds = seconds_since_epoch(now);
    // The run stops only once now is past both bounds, e.g. for 08:30–12:30 not at 12:30:00 but at
    // 12:30:01.
    if (!(seconds > window.start && seconds > window.end)) co_return;
    const RunRegistry registry = registry_for(record);
    if (!registry.running()) co_return;

    // Clearing the mark also releases the one that the start check leaves after a run that
    // finished early.
    registry.set_running(false);
    // A null signal means there is no live run to signal; the record is still updated.
    if (const StopSignalPtr signal = registry.stop_signal()) signal->set();

    const fs::path run_directory = scheduled_run_directory(record, registry);
    // A missing log throws after the stop signal has been sent, leaving the file unchanged.
    const bj::value percentage = last_logged_percentage(run_directory / "output" / "trainer_log.jsonl");
    // e.g. 42.5 books a resume from the highest checkpoint, while 100 ends the booking.
    if (percentage.to_number<double>() < 100) {
        record["is_resume"] = true;
        const auto checkpoint = get_max_checkpoint_folder(run_directory / "output");
        // null when no checkpoint exists; the next start reads it as "".
        record["resume_from_checkpoint"] = checkpoint ? bj::value(*checkpoint) : bj::value(nullptr);
    } else {
        // With is_schedule false, load_active_schedule treats the file as booking nothing.
        record["is_schedule"] = false;
    }
    record["percentage"] = percentage;
    write_schedule_file(context.schedule_file, *content);
}

}  // namespace rigd::finetune
