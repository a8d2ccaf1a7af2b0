/*
 * Tests the fine-tune scheduler: parse_timestamp, get_max_checkpoint_folder, set_schedule, and the
 * two checks that start a scheduled run inside its window and stop it after. SchedulerTest sets TZ
 * to UTC and clears the static LLM and multimodal training registries around each test. It also
 * gives the checks a ScheduleContext holding the schedule file path, a settable clock (now_) and
 * fakes that record each run instead of training. Records start from base_record, are edited with
 * with, written through write_record and read back with stored_record.
 */
#include "finetune/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/registries.hpp"
#include "finetune/schedule_records.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::finetune {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono;
using TimePoint = system_clock::time_point;

// Local time in the UTC zone the fixture sets.
TimePoint at(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// Whole seconds reach years that a system_clock time point cannot.
std::time_t seconds_at(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
    // sys_seconds holds seconds in a 64-bit count, so the 2999 fallback below still fits. count()
    // gives seconds since the Unix epoch, the same scale as time_t.
    const sys_seconds when = sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
                             seconds{second};
    return when.time_since_epoch().count();
}

FinetuneScheduleDTO sample_request() {
    FinetuneScheduleDTO request;
    request.experiment_name = "night run 訓練";
    request.visible_devices = "0,1";
    request.dataset = "/data/alpaca.json";
    request.max_length = 1024;
    request.finetuning_type = "lora";
    request.num_layer_trainable = 2;
    request.name_module_trainable = "mlp";
    request.per_device_train_batch_size = 2;
    request.lr_scheduler_type = "cosine";
    request.save_strategy = "steps";
    request.save_steps = 500;
    request.learning_rate = "5e-5";
    request.num_train_epochs = 3;
    request.precision = "bf16";
    request.lora_targets = "q_proj,v_proj";
    request.lora_r = 8;
    request.lora_alpha = 16;
    request.quantization_bit = "None";
    request.flash_attn = true;
    request.deepspeed_config = "VRAM Only";
    request.model_path = "/home/u/model/Llama";
    request.expand_config = "";
    request.output_dir = "/home/u/output";
    request.resume_from_checkpoint = "";
    request.is_schedule = true;
    // IMAGE_FOLDER is set but does not appear in the record text that set_schedule writes.
    request.IMAGE_FOLDER = std::string("/images");
    return request;
}

// A set schedule: one-time window 2025-04-11 09:00:00 to 18:00:00, daily window 08:30:00 to 12:30:00 (off).
bj::object base_record() { return http::to_json(make_schedule_record(sample_request(), {})).as_object(); }

// Overwrites or adds each member of changes. An existing key keeps its place in the record's
// order, which the exact file text comparisons rely on. A null change sets the member to null
// rather than removing it.
bj::object with(bj::object record, const bj::object& changes) {
    for (const auto& [key, value] : changes) record[key] = value;
    return record;
}

std::string read_text(const fs::path& file) {
    // Binary mode keeps the bytes exact for comparison. A missing file reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TZ is set before tzset so the local-time conversions in the code under test use UTC.
        // TearDown resets zone_ and calls tzset again.
        zone_.emplace("TZ", "UTC");
        ::tzset();
        reset_registry();
        // The config folder has to exist before any record is written into it.
        fs::create_directories(file().parent_path());
    }
    void TearDown() override {
        reset_registry();
        zone_.reset();
        ::tzset();
    }
    static void reset_registry() {
        // Both registries are cleared because a run leaves the training marked running and may
        // leave a stop signal installed, either of which would change the next test.
        TrainingStateManager::set_training_running(false);
        TrainingStateManager::set_stop_training_event(nullptr);
        LMMTrainingStateManager::set_training_running(false);
        LMMTrainingStateManager::set_stop_training_event(nullptr);
    }

    fs::path file() const { return dir_.path() / "config" / "schedule.json"; }
    void write_record(const bj::object& record) {
        // Wraps the record as the only item of finetune_schedule, the shape the checks read.
        write_schedule_file(file(), bj::object{{"finetune_schedule", bj::array{record}}});
    }
    bj::object stored_record() const {
        // Reads back the first record, the only one these tests write.
        return test_support::parse_json(read_text(file())).at("finetune_schedule").at(0).as_object();
    }

    // Each check is a coroutine run to its end on the test thread, so its file writes are done
    // when the call returns.
    void start_check() { test_support::run_to_completion(check_schedule_and_run_finetune(context_)); }
    void stop_check() { test_support::run_to_completion(check_schedule_and_stop_finetune(context_)); }

    // Stands in for finetune::run: marks the training running while it goes and not at its end, as a run does.
    asio::awaitable<void> fake_run(FinetuneConfigDTO request) {
        runs_.push_back(std::move(request));
        // A snapshot taken while the run is going, to show what the scheduler wrote before calling
        // the run.
        text_during_run_ = read_text(file());
        // The flag ends false here, yet the test after this one finds it true once start_check
        // returns, so the scheduler itself sets it after the run.
        TrainingStateManager::set_training_running(true);
        TrainingStateManager::set_training_running(false);
        co_return;
    }

    test_support::TempDir dir_;
    std::optional<test_support::ScopedEnv> zone_;
    // The clock the context reads. Tests move it to put a check inside, before or after a window.
    // It defaults to noon on the one-time window's day.
    TimePoint now_ = at(2025, 4, 11, 12, 0);
    // Stands in for the multimodal runs: records the record it was made from.
    ScheduledRun prepare_multimodal_run(const bj::object& record) {
        multimodal_records_.push_back(record);
        return []() -> asio::awaitable<void> {
            LMMTrainingStateManager::set_training_running(true);
            LMMTrainingStateManager::set_training_running(false);
            co_return;
        };
    }

    std::vector<FinetuneConfigDTO> runs_;
    std::vector<bj::object> multimodal_records_;
    std::string text_during_run_;
    // Declared after every member its lambdas use. file() is called during construction and needs
    // dir_, which is initialised first. The lambdas capture this, so they read now_ and record
    // runs at call time.
    ScheduleContext context_{file(), [this] { return now_; },
                             [this](FinetuneConfigDTO request) { return fake_run(std::move(request)); },
                             [this](const bj::object& record) { return prepare_multimodal_run(record); }};
};

TEST_F(SchedulerTest, ParseTimestampReadsLocalTimeAndFallsBackToTheDefault) {
    // A far-future time, so a window whose start falls back to it has not begun.
    const std::time_t fallback = seconds_at(2999, 1, 1, 0, 0);
    struct Case {
        std::optional<std::string> text;
        std::time_t expected;
    };
    // Only the exact 19-character form YYYY-MM-DD HH:MM:SS with a real date and in-range fields is
    // read. Everything else, absent input included, gives the default's time.
    const std::vector<Case> cases = {
        {"2025-04-11 09:00:00", seconds_at(2025, 4, 11, 9, 0)},
        {"2024-02-29 23:59:59", seconds_at(2024, 2, 29, 23, 59, 59)},
        {std::nullopt, fallback},
        {"", fallback},
        {"2025-4-11 09:00:00", fallback},    // not zero-filled: 18 characters
        {"2025-04-11 09:00:00 ", fallback},  // 20 characters
        {"2025-13-11 09:00:00", fallback},
        {"2025-02-29 09:00:00", fallback},   // no such day
        {"2025-04-11 24:00:00", fallback},
        {"2025-04-11 09:60:00", fallback},
        {"2025-04-11T09:00:00", fallback},
        {"2025/04/11 09:00:00", fallback},
        {"abcd-ef-gh ij:kl:mn", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        // Converts to the optional string_view parse_timestamp takes, keeping absent as absent.
        const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_EQ(parse_timestamp(text, kDefaultScheduleStart), c.expected);
    }
    // The default end falls back to 2000-01-01 and the default start to 2999-01-01. A window with
    // either bound defaulted can therefore never contain the current time.
    EXPECT_EQ(parse_timestamp(std::nullopt, kDefaultScheduleEnd), seconds_at(2000, 1, 1, 0, 0));

    // Local time, not UTC: seven hours east of UTC, 09:00 is 02:00 UTC.
    test_support::ScopedEnv east("TZ", "ABC-7");
    ::tzset();
    EXPECT_EQ(parse_timestamp("2025-04-11 09:00:00", kDefaultScheduleStart), seconds_at(2025, 4, 11, 2, 0));
}

TEST_F(SchedulerTest, MaxCheckpointFolderTakesTheHighestNumberAnywhereBelow) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a suffix after the digits still counts",
         {"checkpoint-500", "checkpoint-1000", "checkpoint-1500-tmp"}, {}, "checkpoint-1500-tmp"},
        {"numbers compare as numbers", {"checkpoint-99", "checkpoint-100", "checkpoint-20"}, {}, "checkpoint-100"},
        {"deeper folders count", {"checkpoint-200", "old/run/checkpoint-900"}, {}, "old/run/checkpoint-900"},
        {"on a tie the folder met first wins, a folder's own subfolders first",
         {"a/checkpoint-7", "checkpoint-7"}, {}, "checkpoint-7"},
        {"on a tie at one level, name order", {"checkpoint-100", "checkpoint-0100"}, {}, "checkpoint-0100"},
        {"numbers beyond 64 bits", {"checkpoint-5", "checkpoint-99999999999999999999999"}, {},
         "checkpoint-99999999999999999999999"},
        {"names that do not begin with checkpoint- and digits, and files, do not count",
         {"checkpoint-", "checkpoint-x1", "my-checkpoint-700", "Checkpoint-800", "checkpoint-3"},
         {"checkpoint-5000"}, "checkpoint-3"},
        {"none", {"logs", "runs/1"}, {"trainer_log.jsonl"}, std::nullopt},
    };
    // Each case gets its own temporary root, so folders from one case do not compete in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir root;
        for (const auto& folder : c.folders) fs::create_directories(root.path() / folder);
        // Names that look like checkpoints are made as files here, to show that only directories
        // count.
        for (const auto& name : c.files) root.write(name, "");
        const auto found = get_max_checkpoint_folder(root.path());
        if (c.expected) {
            // The result is the chosen folder's full path as a string.
            EXPECT_EQ(found, (root.path() / *c.expected).string());
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
    // A root that does not exist gives nullopt, not an error.
    EXPECT_EQ(get_max_checkpoint_folder(dir_.path() / "missing"), std::nullopt);
}

TEST_F(SchedulerTest, SetScheduleWritesTheWholeFileIndentedInRecordOrder) {
    const std::vector<bj::value> nodes = {bj::object{{"port", "enp5s0"}, {"GPUs", bj::array{"RTX 4090"}}}};
    // An existing file with a different record is replaced as a whole, not merged, so the old
    // member disappears.
    dir_.write("config/schedule.json", "{\"finetune_schedule\": [{\"is_schedule\": true, \"old\": 1}]}");
    FinetuneScheduleDTO request = sample_request();
    request.is_multinode = true;
    set_schedule(file(), make_schedule_record(request, nodes));
    EXPECT_EQ(read_text(file()), R"({
    "finetune_schedule": [
        {
            "is_schedule": true,
            "experiment_name": "night run \u8a13\u7df4",
            "is_resume": false,
            "resume_from_checkpoint": "",
            "visible_devices": "0,1",
            "model_path": "/home/u/model/Llama",
            "dataset": "/data/alpaca.json",
            "learning_rate": "5e-5",
            "num_train_epochs": 3,
            "per_device_train_batch_size": 2,
            "lr_scheduler_type": "cosine",
            "save_strategy": "steps",
            "save_steps": 500,
            "precision": "bf16",
            "finetuning_type": "lora",
            "lora_targets": "q_proj,v_proj",
            "deepspeed_config": "VRAM Only",
            "flash_attn": true,
            "max_length": 1024,
            "num_layer_trainable": 2,
            "name_module_trainable": "mlp",
            "lora_r": 8,
            "lora_alpha": 16,
            "lora_dropout": 0.05,
            "quantization_bit": "None",
            "expand_config": "",
            "output_dir": "/home/u/output",
            "schedule_start_time": "2025-04-11 09:00:00",
            "schedule_end_time": "2025-04-11 18:00:00",
            "schedule_is_repeat": false,
            "schedule_repeat_start_time": "08:30:00",
            "schedule_repeat_end_time": "12:30:00",
            "percentage": 0,
            "is_multinode": true,
            "multinode_info": [
                {
                    "port": "enp5s0",
                    "GPUs": [
                        "RTX 4090"
                    ]
                }
            ],
            "is_tp": false
        }
    ]
})");
    // Written beside the file and renamed over it: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SchedulerTest, StartCheckRunsOnlyInsideAnActiveWindow) {
    struct Case {
        const char* name;
        bj::object changes;
        TimePoint now;
        bool runs;
    };
    const bj::object daily{{"schedule_is_repeat", true}};
    const bj::object night{{"schedule_is_repeat", true},
                           {"schedule_repeat_start_time", "22:00:00"},
                           {"schedule_repeat_end_time", "02:00:00"}};
    // Both bounds are inclusive: 09:00:00 and 18:00:00 run, while one second outside does not. A
    // malformed or absent bound takes its default (start 2999, end 2000), so no time is inside. A
    // daily window from 22:00 to 02:00 never runs, because its start is after its end.
    const std::vector<Case> cases = {
        {"one-time, inside", {}, at(2025, 4, 11, 12, 0), true},
        {"one-time, at its start", {}, at(2025, 4, 11, 9, 0), true},
        {"one-time, at its end", {}, at(2025, 4, 11, 18, 0), true},
        {"one-time, before", {}, at(2025, 4, 11, 8, 59, 59), false},
        {"one-time, after", {}, at(2025, 4, 11, 18, 0, 1), false},
        {"one-time, a day later", {}, at(2025, 4, 12, 12, 0), false},
        {"start not zero-filled reads as the default start", {{"schedule_start_time", "2025-4-11 09:00:00"}},
         at(2025, 4, 11, 12, 0), false},
        {"malformed end reads as the default end", {{"schedule_end_time", "2025-04-31 18:00:00"}},
         at(2025, 4, 11, 12, 0), false},
        {"bounds missing", {{"schedule_start_time", nullptr}, {"schedule_end_time", nullptr}},
         at(2025, 4, 11, 12, 0), false},
        {"daily, inside on another day", daily, at(2025, 6, 1, 10, 0), true},
        {"daily, at its end", daily, at(2025, 6, 1, 12, 30), true},
        {"daily, after", daily, at(2025, 6, 1, 12, 31), false},
        {"daily, before", daily, at(2025, 6, 1, 8, 29), false},
        {"daily across midnight, late evening", night, at(2025, 6, 1, 23, 0), false},
        {"daily across midnight, small hours", night, at(2025, 6, 2, 1, 0), false},
        {"not active", {{"is_schedule", false}}, at(2025, 4, 11, 12, 0), false},
        {"activity not a boolean", {{"is_schedule", "true"}}, at(2025, 4, 11, 12, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a clear registry, since a run leaves the training marked running
        // and that would block the next case.
        reset_registry();
        runs_.clear();
        write_record(with(base_record(), c.changes));
        const std::string before = read_text(file());
        now_ = c.now;
        start_check();
        EXPECT_EQ(runs_.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(TrainingStateManager::get_training_running(), c.runs);
        // When nothing runs, the file must be byte-for-byte unchanged.
        if (!c.runs) {
            EXPECT_EQ(read_text(file()), before);
        }
    }
}

TEST_F(SchedulerTest, StartCheckRunsTheRecordAloneOnThisMachineAndHoldsTheWindow) {
    bj::object record = base_record();
    // The record is missing is_resume, has a null checkpoint, asks for multinode, and carries an
    // extra member that must survive.
    record.erase("is_resume");
    record["resume_from_checkpoint"] = nullptr;
    record["is_multinode"] = true;
    record["multinode_info"] = bj::array{bj::object{{"port", "enp5s0"}, {"GPUs", bj::array{}}}};
    record["note"] = "kept";
    write_record(record);

    start_check();
    ASSERT_EQ(runs_.size(), 1u);
    const FinetuneConfigDTO& run = runs_[0];
    FinetuneScheduleDTO sent = sample_request();
    EXPECT_EQ(run.experiment_name, sent.experiment_name);
    EXPECT_EQ(run.visible_devices, "0,1");
    EXPECT_EQ(run.dataset, "/data/alpaca.json");
    EXPECT_EQ(run.max_length, 1024);
    EXPECT_EQ(run.finetuning_type, "lora");
    EXPECT_EQ(run.num_layer_trainable, 2);
    EXPECT_EQ(run.name_module_trainable, "mlp");
    EXPECT_EQ(run.per_device_train_batch_size, 2);
    EXPECT_EQ(run.lr_scheduler_type, "cosine");
    EXPECT_EQ(run.save_strategy, "steps");
    EXPECT_EQ(run.save_steps, 500);
    EXPECT_EQ(run.learning_rate, "5e-5");
    EXPECT_EQ(run.num_train_epochs, 3);
    EXPECT_EQ(run.precision, "bf16");
    EXPECT_EQ(run.lora_targets, "q_proj,v_proj");
    EXPECT_EQ(run.lora_r, 8);
    EXPECT_EQ(run.lora_alpha, 16);
    EXPECT_EQ(run.lora_dropout, 0.05);
    EXPECT_EQ(run.quantization_bit, "None");
    EXPECT_TRUE(run.flash_attn);
    EXPECT_EQ(run.deepspeed_config, "VRAM Only");
    EXPECT_EQ(run.model_path, "/home/u/model/Llama");
    EXPECT_EQ(run.expand_config, "");
    EXPECT_EQ(run.output_dir, "/home/u/output");
    // A null resume_from_checkpoint reaches the run as an empty string.
    EXPECT_EQ(run.resume_from_checkpoint, "");
    EXPECT_FALSE(run.is_resume);
    // The run is on this machine only: the record's multinode settings are not passed on.
    EXPECT_FALSE(run.is_multinode);
    EXPECT_TRUE(run.multinode_info.empty());
    EXPECT_FALSE(run.is_tp);

    // Before the run starts the file already says the run is not a resume; nothing else of it changed.
    bj::object expected = record;
    // The missing is_resume is written as false and, being a new key, goes last in the record.
    expected["is_resume"] = false;
    const std::string expected_text =
        rigd::json::dump(bj::object{{"finetune_schedule", bj::array{expected}}}, rigd::json::TextForm::indented(4));
    EXPECT_EQ(text_during_run_, expected_text);
    EXPECT_EQ(read_text(file()), expected_text);

    // The ended run stays marked running, so the same window does not start it again.
    EXPECT_TRUE(TrainingStateManager::get_training_running());
    // One minute later the time is still inside the window.
    now_ += minutes(1);
    start_check();
    EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(SchedulerTest, StartCheckLeavesAGoingTrainingAlone) {
    write_record(base_record());
    const std::string before = read_text(file());
    // A training already marked running blocks the start check: no run and no file write.
    TrainingStateManager::set_training_running(true);
    start_check();
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(read_text(file()), before);
}

// A record without the multi-node members was set by the multimodal schedule: its run and its window are kept
// in the multimodal registry, whatever the LLM one says.
TEST_F(SchedulerTest, MultimodalRecordsRunAndStopInTheirOwnRegistry) {
    bj::object record = base_record();
    for (const char* name : {"is_multinode", "multinode_info", "is_tp"}) record.erase(name);
    write_record(record);
    TrainingStateManager::set_training_running(true);  // an LLM window being held
    start_check();
    EXPECT_TRUE(runs_.empty());
    ASSERT_EQ(multimodal_records_.size(), 1u);
    EXPECT_EQ(multimodal_records_[0].at("dataset"), "/data/alpaca.json");
    EXPECT_TRUE(LMMTrainingStateManager::get_training_running());
    // A second check inside the window finds the multimodal flag still set and starts nothing.
    start_check();
    EXPECT_EQ(multimodal_records_.size(), 1u);

    test_support::TempDir root;
    // Progress and checkpoint sit under the multimodal registry's last output dir. The LLM
    // registry points at a folder that does not exist.
    root.write("run/output/trainer_log.jsonl", "{\"percentage\": 60.0}\n");
    root.write("run/output/checkpoint-20/weights", "x");
    LMMTrainingStateManager::set_last_output_dir((root.path() / "run").string());
    TrainingStateManager::set_last_output_dir((root.path() / "elsewhere").string());
    const StopSignalPtr signal = make_stop_signal();
    LMMTrainingStateManager::set_stop_training_event(signal);
    // One minute after the window's 18:00 end.
    now_ = at(2025, 4, 11, 18, 1);
    stop_check();
    EXPECT_TRUE(signal->is_set());
    EXPECT_FALSE(LMMTrainingStateManager::get_training_running());
    EXPECT_TRUE(TrainingStateManager::get_training_running());
    const bj::object stored = stored_record();
    // The percentage comes from the last line of the trainer log.
    EXPECT_EQ(stored.at("percentage"), 60.0);
    EXPECT_EQ(std::string(stored.at("resume_from_checkpoint").as_string()),
              (root.path() / "run/output/checkpoint-20").string());
    // The record still lacks the multinode members, so it stays multimodal for the next check.
    EXPECT_FALSE(stored.contains("is_multinode"));

    // A service without multimodal runs leaves such a record alone.
    reset_registry();
    write_record(record);
    const std::string before = read_text(file());
    context_.prepare_multimodal = nullptr;
    now_ = at(2025, 4, 11, 12, 0);
    start_check();
    EXPECT_EQ(multimodal_records_.size(), 1u);
    // No run was prepared and the file was not written.
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(SchedulerTest, FilesWithoutAScheduleAreNoWork) {
    // An object without finetune_schedule, or a top-level array, counts as no records. Both checks
    // return without throwing or touching the file, even with a training marked running and the
    // clock years past any window.
    for (const char* text : {"{}", "[]", R"({"other": 1})"}) {
        SCOPED_TRACE(text);
        dir_.write("config/schedule.json", text);
        TrainingStateManager::set_training_running(true);
        now_ = at(2025, 4, 11, 12, 0);
        EXPECT_NO_THROW(start_check());
        now_ = at(2030, 1, 1, 0, 0);
        EXPECT_NO_THROW(stop_check());
        EXPECT_TRUE(runs_.empty());
        EXPECT_TRUE(TrainingStateManager::get_training_running());
        EXPECT_EQ(read_text(file()), text);
    }
}

// The run folder of a stopped daily run: its trainer log and two checkpoints.
struct RunFolder {
    explicit RunFolder(const fs::path& root, std::string last_line) : path(root / "runs" / "2025-06-01-08-30-00") {
        fs::create_directories(path / "output" / "checkpoint-100");
        fs::create_directories(path / "output" / "checkpoint-200");
        // Two lines, so the result must come from the last one and not from the first line's 20.0.
        std::ofstream(path / "output" / "trainer_log.jsonl")
            << R"({"current_steps": 100, "percentage": 20.0})" << "\n"
            << last_line << "\n";
    }
    // Full path of a checkpoint under output, in the form the scheduler stores it.
    std::string checkpoint(const char* name) const { return (path / "output" / name).string(); }
    fs::path path;
};

TEST_F(SchedulerTest, DailyScheduleStopsAfterItsWindowAndResumesTheNextDay) {
    const RunFolder run(dir_.path(), R"({"current_steps": 200, "percentage": 40})");
    // Daily from 08:30:00 to 12:30:00. The one-time dates no longer limit which day runs.
    write_record(with(base_record(), {{"schedule_is_repeat", true}}));
    now_ = at(2025, 6, 1, 8, 30);
    start_check();
    ASSERT_EQ(runs_.size(), 1u);
    // Points the registry at the run folder so the stop check finds the trainer log and
    // checkpoints under output.
    TrainingStateManager::set_last_output_dir(run.path.string());

    // Still inside the window, and before it on the next morning: nothing is stopped.
    const StopSignalPtr signal = make_stop_signal();
    TrainingStateManager::set_stop_training_event(signal);
    const std::string inside = read_text(file());
    // 12:30 is still inside, since the end is inclusive. At 08:00 the next morning the time of day
    // is before the start, which is not past the end, so nothing stops.
    for (const TimePoint when : {at(2025, 6, 1, 12, 30), at(2025, 6, 2, 8, 0)}) {
        now_ = when;
        stop_check();
        EXPECT_TRUE(TrainingStateManager::get_training_running());
        EXPECT_FALSE(signal->is_set());
        EXPECT_EQ(read_text(file()), inside);
    }

    // One minute past 12:30 the run is stopped: the signal is set and the flag cleared.
    now_ = at(2025, 6, 1, 12, 31);
    stop_check();
    EXPECT_FALSE(TrainingStateManager::get_training_running());
    EXPECT_TRUE(signal->is_set());
    bj::object record = stored_record();
    EXPECT_EQ(record.at("is_resume"), true);
    // checkpoint-200 is the highest number under the run's output folder.
    EXPECT_EQ(std::string(record.at("resume_from_checkpoint").as_string()), run.checkpoint("checkpoint-200"));
    // The log's integer 40 stays an integer in the file, not 40.0.
    EXPECT_EQ(rigd::json::dump(record.at("percentage")), "40");
    // A daily schedule stays active after a stop, so it can run again the next day.
    EXPECT_EQ(record.at("is_schedule"), true);
    // The record keeps its members in their order; only the three values changed.
    bj::object expected = with(base_record(), {{"schedule_is_repeat", true},
                                               {"is_resume", true},
                                               {"resume_from_checkpoint", run.checkpoint("checkpoint-200")},
                                               {"percentage", 40}});
    EXPECT_EQ(read_text(file()), rigd::json::dump(bj::object{{"finetune_schedule", bj::array{expected}}},
                                                  rigd::json::TextForm::indented(4)));

    // With no training marked running the stop check has nothing to do.
    const std::string stopped = read_text(file());
    now_ += minutes(1);
    stop_check();
    EXPECT_EQ(read_text(file()), stopped);

    // At the next day's window start, the run resumes from the stored checkpoint.
    now_ = at(2025, 6, 2, 8, 30);
    start_check();
    ASSERT_EQ(runs_.size(), 2u);
    EXPECT_TRUE(runs_[1].is_resume);
    EXPECT_EQ(runs_[1].resume_from_checkpoint, run.checkpoint("checkpoint-200"));
}

TEST_F(SchedulerTest, StopCheckWaitsUntilTheWindowIsOver) {
    struct Case {
        const char* name;
        bj::object changes;
        TimePoint now;
    };
    // None of these times is past an open window's end: inside, at the inclusive end, the day
    // before, and a record that is not active. One case has a start that falls back to 2999, so
    // its window has not begun even though its end has passed.
    const std::vector<Case> cases = {
        {"inside", {}, at(2025, 4, 11, 12, 0)},
        {"at its end", {}, at(2025, 4, 11, 18, 0)},
        {"before it", {}, at(2025, 4, 10, 12, 0)},
        {"start not zero-filled reads as the default start, far ahead", {{"schedule_start_time", "2025-4-11 09:00:00"}},
         at(2025, 4, 12, 12, 0)},
        {"not active", {{"is_schedule", false}}, at(2025, 4, 12, 12, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_record(with(base_record(), c.changes));
        const std::string before = read_text(file());
        const StopSignalPtr signal = make_stop_signal();
        TrainingStateManager::set_stop_training_event(signal);
        // The training is marked running with a stop signal installed, so only the window decides
        // the outcome.
        TrainingStateManager::set_training_running(true);
        now_ = c.now;
        stop_check();
        EXPECT_TRUE(TrainingStateManager::get_training_running());
        EXPECT_FALSE(signal->is_set());
        EXPECT_EQ(read_text(file()), before);
    }
}

TEST_F(SchedulerTest, StopCheckRecordsProgressOfTheResumedRun) {
    struct Case {
        const char* name;
        std::string last_line;
        bool finished;
        const char* percentage_text;
    };
    const std::vector<Case> cases = {
        {"part done, fraction kept as written", R"({"percentage": 87.25})", false, "87.25"},
        {"done", R"({"percentage": 100.0})", true, "100.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir root;
        const RunFolder run(root.path(), c.last_line);
        // A newer checkpoint than the one the record resumes from.
        fs::create_directories(run.path / "output" / "checkpoint-300");
        // A resumed record finds its run through the checkpoint, whatever run the registry names last.
        TrainingStateManager::set_last_output_dir((root.path() / "elsewhere").string());
        write_record(with(base_record(), {{"is_resume", true},
                                          {"resume_from_checkpoint", run.checkpoint("checkpoint-200") + "/"},
                                          {"percentage", 40}}));
        TrainingStateManager::set_training_running(true);
        now_ = at(2025, 4, 11, 18, 1);
        stop_check();
        bj::object record = stored_record();
        // The percentage is written as in the log, 87.25 or 100.0, without reformatting.
        EXPECT_EQ(rigd::json::dump(record.at("percentage")), c.percentage_text);
        // At 100 the schedule turns itself off and keeps its old checkpoint. Below 100 it stays on
        // and moves to the newest checkpoint, checkpoint-300.
        EXPECT_EQ(record.at("is_schedule"), !c.finished);
        EXPECT_EQ(record.at("is_resume"), true);
        EXPECT_EQ(std::string(record.at("resume_from_checkpoint").as_string()),
                  c.finished ? run.checkpoint("checkpoint-200") + "/" : run.checkpoint("checkpoint-300"));
    }
}

TEST_F(SchedulerTest, StopCheckWithoutACheckpointResumesFromNothing) {
    test_support::TempDir root;
    root.write("run/output/trainer_log.jsonl", R"({"percentage": 3.5})");  // no final line feed
    TrainingStateManager::set_last_output_dir((root.path() / "run").string());
    write_record(base_record());
    TrainingStateManager::set_training_running(true);
    // Midnight after the 18:00 end on 2025-04-11.
    now_ = at(2025, 4, 12, 0, 0);
    stop_check();
    const bj::object record = stored_record();
    EXPECT_EQ(record.at("is_resume"), true);
    // With no checkpoint folder under output, the record is set to resume with a null checkpoint.
    EXPECT_TRUE(record.at("resume_from_checkpoint").is_null());
    // A last line without a line feed is still read.
    EXPECT_EQ(record.at("percentage"), 3.5);
}

TEST_F(SchedulerTest, FailedChecksLeaveTheFileAsItWas) {
    test_support::TempDir root;
    // Points at a run folder that each case rebuilds, so the stop cases reach the trainer-log
    // step.
    TrainingStateManager::set_last_output_dir((root.path() / "run").string());
    struct Case {
        const char* name;
        std::optional<std::string> file_text;  // absent: no file
        std::optional<std::string> trainer_log;
        TimePoint now;
        bool stop;  // the stop check, else the start check
    };
    const auto record_text = [](const bj::object& changes) {
        return rigd::json::dump(bj::object{{"finetune_schedule", bj::array{with(base_record(), changes)}}},
                                rigd::json::TextForm::indented(4));
    };
    bj::object no_max_length = base_record();
    no_max_length.erase("max_length");
    const std::string missing_run_field = rigd::json::dump(
        bj::object{{"finetune_schedule", bj::array{no_max_length}}}, rigd::json::TextForm::indented(4));
    const TimePoint inside = at(2025, 4, 11, 12, 0);
    const TimePoint after = at(2025, 4, 11, 19, 0);
    // Each case makes one check throw. An empty finetune_schedule list throws, unlike a file
    // without that member, which is simply no work. A resumed record with a null checkpoint has no
    // run folder to read.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt, inside, false},
        {"not JSON", "{\"finetune_schedule\": [", std::nullopt, inside, false},
        {"an empty list", R"({"finetune_schedule": []})", std::nullopt, inside, false},
        {"a record that is not an object", R"({"finetune_schedule": [1]})", std::nullopt, inside, false},
        {"daily time without seconds",
         record_text({{"schedule_is_repeat", true}, {"schedule_repeat_start_time", "08:30"}}), std::nullopt, inside,
         false},
        {"daily time missing", record_text({{"schedule_is_repeat", true}, {"schedule_repeat_end_time", nullptr}}),
         std::nullopt, inside, false},
        {"a run field missing", missing_run_field, std::nullopt, inside, false},
        {"a run field of the wrong type", record_text({{"lora_r", "eight"}}), std::nullopt, inside, false},
        {"daily time malformed, stop check",
         record_text({{"schedule_is_repeat", true}, {"schedule_repeat_end_time", "25:00:00"}}), std::nullopt, after,
         true},
        {"no trainer log", record_text({}), std::nullopt, after, true},
        {"empty trainer log", record_text({}), "", after, true},
        {"last line not JSON", record_text({}), "{\"percentage\": 10}\n{\"percent", after, true},
        {"percentage not a number", record_text({}), "{\"percentage\": \"40%\"}\n", after, true},
        {"no percentage", record_text({}), "{\"loss\": 1.5}\n", after, true},
        {"resumed without a checkpoint", record_text({{"is_resume", true}, {"resume_from_checkpoint", nullptr}}),
         "{\"percentage\": 10}\n", after, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file first so that no case reads the previous case's file.
        fs::remove(file());
        if (c.file_text) dir_.write("config/schedule.json", *c.file_text);
        fs::remove_all(root.path() / "run");
        if (c.trainer_log) root.write("run/output/trainer_log.jsonl", *c.trainer_log);
        // The stop check acts only with a training marked running, and the start check only with
        // none.
        TrainingStateManager::set_training_running(c.stop);
        now_ = c.now;
        if (c.stop) {
            EXPECT_THROW(stop_check(), std::exception);
        } else {
            EXPECT_THROW(start_check(), std::exception);
        }
        // No run was started before the failure.
        EXPECT_TRUE(runs_.empty());
        if (c.file_text) {
            EXPECT_EQ(read_text(file()), *c.file_text);
        } else {
            EXPECT_FALSE(fs::exists(file()));
        }
        // One entry when a file was written and none without one: a failed check leaves no file
        // behind beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
                  c.file_text ? 1 : 0);
    }
}

}  // namespace
}  // namespace rigd::finetune
