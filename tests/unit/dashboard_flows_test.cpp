/*
 * Tests the dashboard's periodic flows: dashboard_tick built from stubbed DashboardSources,
 * training_loss_tick, and pausing and cancelling a FlowTask. Each test runs its coroutine on an
 * io_context and passes a separate thread_pool into the tick calls, with a NodeScanKeeper carrying
 * node scans from one tick to the next. Process-wide registry flags decide whether a tick acts as
 * a multinode master and whether a training counts as running. RegistryScope sets these flags and
 * resets them on exit, so these tests must not run concurrently. The resource-log CSV goes into a
 * TempDir, so each test can check whether a file was written.
 */
#include "dashboard/flows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/registries.hpp"
#include "dashboard/register.hpp"
#include "test_support.hpp"

namespace rigd::dashboard {
namespace {

namespace asio = boost::asio;
using boost::json::value;
using test_support::parse_json;

// Lets a blocking stand-in wait until the test releases it.
class Gate {
public:
    // Sets the flag under the lock and wakes every waiter. Calling open before anyone waits is
    // fine, because wait checks the flag first.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate makes wait return at once if open already ran, and it also absorbs
        // spurious wakeups.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Process-wide registry flags set for one test and cleared after it.
struct RegistryScope {
    // Sets the multinode-master flag and the two training-running flags, in that order.
    RegistryScope(bool master, bool llm, bool lmm) {
        MultinodeStateManager::set_multinode_master(master);
        TrainingStateManager::set_training_running(llm);
        LMMTrainingStateManager::set_training_running(lmm);
    }
    // Besides the three flags, this also zeroes the tokens-per-second rates and clears the train
    // times that tests set directly, so the next test starts from a blank registry.
    ~RegistryScope() {
        MultinodeStateManager::set_multinode_master(false);
        TrainingStateManager::set_training_running(false);
        LMMTrainingStateManager::set_training_running(false);
        TrainingStateManager::set_tokens_per_sec(0);
        LMMTrainingStateManager::set_tokens_per_sec(0);
        TrainingStateManager::clear_train_time();
        LMMTrainingStateManager::clear_train_time();
    }
};

// Each source returns fixed values: two GPUs with 0.5 and 20 GB of VRAM, 31.25 GB of RAM and 2 GB
// of SSD. These numbers come back in the expected CSV row as [31.25], "[0.5, 20.0]" and [2.0]. By
// default scan_nodes returns no list.
DashboardSources stub_sources(const std::filesystem::path& output_dir) {
    DashboardSources sources;
    sources.read_machine = [] {
        MachineReadings readings;
        telemetry::GpuDTO gpu;
        gpu.vram_used_gb = 0.5;
        readings.gpus = {gpu, gpu};
        // The vector holds two copies of gpu, so only the second copy's VRAM changes.
        readings.gpus[1].vram_used_gb = 20;
        readings.ram.memory_used_gb = 31.25;
        readings.ssd.used_gb = 2;
        return readings;
    };
    sources.read_network = [] { return telemetry::NetworkDTO{}; };
    sources.read_progress = [] { return finetune::ProgressRecord{}; };
    sources.read_power = [] { return boost::json::object{{"power_consumption", 0}, {"remaining_power", 0}}; };
    sources.read_loss = [] { return std::optional<finetune::LossRecord>{}; };
    sources.scan_nodes = [] { return std::optional<std::vector<multinode::Node>>{}; };
    sources.output_dir = output_dir;
    return sources;
}

// Builds a node whose only GPU record carries nothing but gpu_loading, which is enough for the
// dashboard's mean load.
multinode::Node node(const std::string& name, double gpu_loading) {
    multinode::Node node;
    node.deviceName = name;
    node.GPUs = boost::json::array{boost::json::object{{"gpu_loading", gpu_loading}}};
    return node;
}

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ticks as a master flow would: the first while the first scan is held back, then (after `release`) until a
// tick shows nodes. Answers the first and the last message.
asio::awaitable<std::pair<value, value>> master_ticks(asio::thread_pool& workers, const DashboardSources& sources,
                                                       const FlowTask& task, Gate& release) {
    // The keeper is created on the coroutine's own executor, so its scans report back to the same
    // loop that runs the ticks.
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    NodeScanKeeper scans(loop, workers, sources.scan_nodes);
    // Scan 1 is still blocked on the gate here, so this tick has no finished node list to show.
    const DashboardDTO first = co_await dashboard_tick(workers, sources, scans, task);
    // The gate opens only after the first tick has returned. Opening it earlier could let scan 1
    // finish first, and then the empty first message would not be guaranteed.
    release.open();
    asio::steady_timer pause(loop);
    // Polls up to 500 times with 10 ms pauses, about five seconds in all, until a message shows
    // nodes.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const DashboardDTO message = co_await dashboard_tick(workers, sources, scans, task);
        if (!message.devices_loading.empty()) co_return std::pair{http::to_json(first), http::to_json(message)};
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The exception passes through the use_future future and surfaces at result.get().
    throw std::runtime_error("no tick ever showed the scanned nodes");
}

TEST(DashboardFlows, MasterShowsNothingUntilAScanFinishesThenKeepsOneScanInFlight) {
    test_support::TempDir dir;
    RegistryScope registries(/*master=*/true, /*llm=*/true, /*lmm=*/false);
    asio::io_context io;
    asio::thread_pool workers(2);
    Gate release;
    std::atomic<int> scans{0};
    DashboardSources sources = stub_sources(dir.path());
    sources.scan_nodes = [&]() -> std::optional<std::vector<multinode::Node>> {
        // Call 1 blocks until the gate opens and then fails. Every later call returns the same two
        // nodes.
        if (++scans == 1) {
            release.wait();
            return std::nullopt;  // the first scan fails: an empty list, and the next one starts
        }
        return std::vector{node("master", 10), node("worker", 25)};
    };
    FlowTask task(io.get_executor(), 1);

    auto result = asio::co_spawn(io, master_ticks(workers, sources, task, release), asio::use_future);
    io.run();
    const auto [first, last] = result.get();
    // Joining the pool lets any scan still in flight run its counter increment before the count is
    // checked.
    workers.join();

    EXPECT_EQ(first.at("gpu_loading"), 0.0);
    for (const char* member : {"gpu_loading_state", "cpu_loading_state", "ssd_loading_state", "ram_loading_state",
                               "devices_loading"}) {
        EXPECT_TRUE(first.at(member).as_array().empty()) << member;
    }
    // The value 17.5 is the mean of the two nodes' GPU loads, (10 + 25) / 2.
    EXPECT_EQ(last.at("gpu_loading"), 17.5);
    EXPECT_EQ(last.at("devices_loading").at(1).at("deviceName"), "worker");
    EXPECT_EQ(last.at("is_training_running"), true);
    // Taking a finished scan's list started the next one at once, and no other.
    EXPECT_EQ(scans.load(), 3);
    // This holds even though a training is flagged as running.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // a master writes no resource log
}

// Runs count ticks one after another and keeps each message as JSON.
asio::awaitable<std::vector<value>> single_ticks(asio::thread_pool& workers, const DashboardSources& sources,
                                                 const FlowTask& task, int count) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    NodeScanKeeper scans(loop, workers, sources.scan_nodes);
    std::vector<value> messages;
    for (int i = 0; i < count; ++i) {
        const DashboardDTO message = co_await dashboard_tick(workers, sources, scans, task);
        messages.push_back(http::to_json(message));
    }
    co_return messages;
}

// Each call gets its own io_context, its own one-thread pool and its own keeper, so runs share
// nothing but the sources and the registry.
std::vector<value> run_single_ticks(const DashboardSources& sources, int count) {
    asio::io_context io;
    asio::thread_pool workers(1);
    FlowTask task(io.get_executor(), 1);
    auto result = asio::co_spawn(io, single_ticks(workers, sources, task, count), asio::use_future);
    io.run();
    return result.get();
}

TEST(DashboardFlows, SingleMachineLogsOneRowPerTickOnlyWhileATrainingRuns) {
    test_support::TempDir dir;
    const DashboardSources sources = stub_sources(dir.path());
    {
        RegistryScope idle(false, false, false);
        const auto messages = run_single_ticks(sources, 1);
        EXPECT_EQ(messages[0].at("is_training_running"), false);
        // When no training is flagged, no CSV is created at all.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    {
        // Only a multimodal run: its start time names the file and its rate fills the row.
        RegistryScope lmm(false, false, true);
        // The train time must be set before ticking, because the CSV file is named after it.
        LMMTrainingStateManager::set_train_time();
        LMMTrainingStateManager::set_tokens_per_sec(512);
        const auto messages = run_single_ticks(sources, 2);
        EXPECT_EQ(messages[1].at("is_training_running"), true);
        const std::string csv = read_all(dir.path() / (LMMTrainingStateManager::get_train_time() + ".csv"));
        const std::string header =
            "Timestamp,DRAM_used_list,VRAM_used_list,SSD_used_list,token_per_second,energy_wh\r\n";
        ASSERT_TRUE(csv.starts_with(header)) << csv;
        // Searching again from position 1 shows that the header appears only at the start of the
        // file.
        EXPECT_EQ(csv.find(header, 1), std::string::npos) << csv;
        std::istringstream rows(csv.substr(header.size()));
        int count = 0;
        for (std::string row; std::getline(rows, row); ++count) {
            // Only the suffix is compared because each row begins with its own timestamp. The
            // trailing \r remains because getline splits on \n. The rate 512 appears as [512.0],
            // and energy is 0.0 with the stubbed zero power.
            EXPECT_TRUE(row.ends_with(",[31.25],\"[0.5, 20.0]\",[2.0],[512.0],0.0\r")) << row;
        }
        // Two ticks produce two rows.
        EXPECT_EQ(count, 2);
    }
}

// Writes its result through out, because the coroutine itself returns void.
asio::awaitable<void> loss_tick(asio::thread_pool& workers, const DashboardSources& sources, value& out) {
    const TrainingLossDTO message = co_await training_loss_tick(workers, sources);
    out = http::to_json(message);
}

TEST(DashboardFlows, TrainingLossTickCarriesStepAndLossOrFailsWithoutThem) {
    test_support::TempDir dir;
    DashboardSources sources = stub_sources(dir.path());
    asio::thread_pool workers(1);
    value message;
    // The stub's read_loss returns an empty optional, so the tick throws.
    EXPECT_THROW(test_support::run_to_completion(loss_tick(workers, sources, message)), std::runtime_error);

    // Step 12 and loss 0.75 reappear as current_steps and loss below.
    sources.read_loss = [] { return std::optional<finetune::LossRecord>{{12, 0.75}}; };
    test_support::run_to_completion(loss_tick(workers, sources, message));
    std::vector<std::string> keys;
    for (const auto& member : message.as_object()) keys.emplace_back(member.key());
    // The members must come in this exact order.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "timestamp", "type", "current_steps", "loss"}));
    EXPECT_EQ(message.at("type"), "TRAININGLOSS");
    EXPECT_EQ(message.at("current_steps"), 12);
    EXPECT_EQ(message.at("loss"), 0.75);
}

asio::awaitable<void> pause_once(FlowTask& task) { co_await task.pause(); }

TEST(DashboardFlows, APauseNeedsAFrequencyOfAtLeastOneSecond) {
    // An absent frequency, zero and a negative value are each rejected. The rejection happens when
    // pausing, not when the task is built, since the task is constructed before co_spawn.
    for (const std::optional<long long> frequency : {std::optional<long long>{}, std::optional<long long>{0},
                                                     std::optional<long long>{-3}}) {
        asio::io_context io;
        FlowTask task(io.get_executor(), frequency);
        auto result = asio::co_spawn(io, pause_once(task), asio::use_future);
        io.run();
        EXPECT_THROW(result.get(), std::invalid_argument);
    }
}

TEST(DashboardFlows, CancellingCutsAPauseShort) {
    asio::io_context io;
    // A one-hour pause, so only cancellation can end it within the five-second bound below.
    FlowTask task(io.get_executor(), 3600);
    auto result = asio::co_spawn(io, pause_once(task), asio::use_future);
    // The cancel is queued on the same loop as the coroutine's start, so it runs from inside
    // io.run.
    asio::post(io, [&] { task.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    io.run();
    result.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // After a cancel, the task reports that its loop should stop.
    EXPECT_FALSE(task.should_continue());
}

}  // namespace
}  // namespace rigd::dashboard
