#pragma once
// The calendar scheduler of fine-tuning runs: schedule.json in the configuration folder holds one record with a
// one-time or a daily window; the start check runs the booked training when "now" is inside the window, the
// stop check stops it once the window is over and records the newest checkpoint and the progress so the next
// window resumes from there.
//
// Thread safety: the checks run on the two schedule threads while the routes set and read the file from the
// worker pool. Every read-change-write of schedule.json goes through one lock of this process and every write
// replaces the file whole by a rename, so a reader never sees half a file and a schedule set during a check
// is not overwritten by that check. The registries (TrainingStateManager, LMMTrainingStateManager for multimodal
// records) are safe from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/settings.hpp"
#include "finetune/records.hpp"
#include "finetune/schedule_records.hpp"
#include "http/records.hpp"

namespace rigd::finetune {

struct RunServices;

// One-time bounds used when the record's bound is missing or malformed: such a window never holds.
inline constexpr std::string_view kDefaultScheduleStart = "2999-01-01 00:00:00";
inline constexpr std::string_view kDefaultScheduleEnd = "2000-01-01 00:00:00";

// Runs one whole training and returns when it has ended; never throws (finetune::run in the service).
using RunTraining = std::function<boost::asio::awaitable<void>(FinetuneConfigDTO)>;

// One whole multimodal training, made ready from a schedule record; the made run returns when it has ended and
// never throws. Making it throws when the record cannot make a run.
using ScheduledRun = std::function<boost::asio::awaitable<void>()>;
using PrepareScheduledRun = std::function<ScheduledRun(const boost::json::object& record)>;

// What the checks read and start. Shared read-only by both threads, so `now` must be callable from either.
// Without `prepare_multimodal` a due multimodal record starts nothing.
struct ScheduleContext {
    std::filesystem::path schedule_file;
    Clock now;
    RunTraining run_training;
    PrepareScheduledRun prepare_multimodal;
};

// A record set by the multimodal schedule route: one without the multi-node members every LLM record has. Its
// run is kept in LMMTrainingStateManager.
bool is_multimodal_schedule(const boost::json::object& record);

// The record's fields read with a start request's rules; throws std::runtime_error listing what is wrong.
template <class Request>
Request read_scheduled_request(boost::json::object fields);
std::string scheduled_request_errors(const http::FieldErrors& errors);

// schedule.json in the configuration folder.
std::filesystem::path schedule_file_path(const Settings& settings);

// The checks as the service runs them: the configuration folder's file, the wall clock, finetune::run and the
// multimodal runs `prepare_multimodal` makes.
ScheduleContext make_schedule_context(const Settings& settings, RunServices& run_services,
                                      PrepareScheduledRun prepare_multimodal);

// The file's JSON content; throws std::runtime_error when it is missing or not JSON.
boost::json::value read_schedule_file(const std::filesystem::path& file);
// Replaces the file whole (written beside it, then renamed over it), indented by 4 blanks.
void write_schedule_file(const std::filesystem::path& file, const boost::json::value& content);
// Replaces the schedule with {"finetune_schedule": [record]} (POST /finetune_schedule, /LMM_finetune_schedule).
void set_schedule(const std::filesystem::path& file, const boost::json::object& record);
void set_schedule(const std::filesystem::path& file, const FinetuneScheduleRecord& record);

// Seconds since the epoch of a local "%Y-%m-%d %H:%M:%S" time. A text that is absent, not exactly 19 characters
// long or not such a time gives `default_text` read the same way.
std::time_t parse_timestamp(std::optional<std::string_view> text, std::string_view default_text);

// The full path of the "checkpoint-<digits>..." folder with the highest number anywhere below `folder`
// (on equal numbers the first met, walking top-down in name order); absent when there is none.
std::optional<std::string> get_max_checkpoint_folder(const std::filesystem::path& folder);

template <class Request>
Request read_scheduled_request(boost::json::object fields) {
    Request request;
    http::FieldErrors errors;
    http::read_value(boost::json::value(std::move(fields)), request, boost::json::array{}, errors);
    if (!errors.empty()) throw std::runtime_error(scheduled_request_errors(errors));
    return request;
}

// Whether schedule.json books a run whose window holds `now` (the booked run then has the machine); false when
// nothing is booked or the file cannot be read as a schedule.
bool schedule_window_open(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// The start check: inside the window and with no training of the record's kind going, starts the booked run and waits for its end,
// then leaves the training marked running until the stop check after the window clears it. Throws on a
// failed check (unreadable file or record, malformed daily time), leaving the file unchanged.
boost::asio::awaitable<void> check_schedule_and_run_finetune(const ScheduleContext& context);

// The stop check: after the window, with a training of the record's kind marked running, stops it and records its progress and
// newest checkpoint for the next window (or ends the schedule at 100 %). Throws on a failed check, leaving the
// file unchanged.
boost::asio::awaitable<void> check_schedule_and_stop_finetune(const ScheduleContext& context);

}  // namespace rigd::finetune
