#include "metrics/run_energy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/text_file.hpp"
#include "common/worker_pool.hpp"
#include "json/json_text.hpp"
#include "telemetry/gpu_power.hpp"

namespace rigd::metrics {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

struct State {
    std::mutex mutex;
    double watt_hours = 0;
    std::string source;
};

State& state() {
    static State instance;
    return instance;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The folder of the run that goes: the multimodal registry's while only a multimodal run goes.
std::optional<std::string> run_folder() {
    if (!TrainingStateManager::get_training_running() && LMMTrainingStateManager::get_training_running()) {
        return LMMTrainingStateManager::get_last_output_dir();
    }
    return TrainingStateManager::get_last_output_dir();
}

void keep_energy(const std::string& folder, double watt_hours, const std::string& source, const std::string& started,
                 const std::string& ended) {
    const bj::object record{{"energy_wh", watt_hours}, {"source", source}, {"started", started}, {"ended", ended}};
    try {
        replace_file_atomically(std::filesystem::path(folder) / "energy.json", json::dump(record, json::TextForm::indented(2)) + "\n");
    } catch (const std::exception& error) {
        diag::print(std::string("The run's energy could not be kept: ") + error.what());
    }
}

}  // namespace

void EnergyIntegrator::add(double watts, double seconds) {
    if (last_ && seconds > last_->second) joules_ += (watts + last_->first) / 2 * (seconds - last_->second);
    last_ = {watts, seconds};
}

double RunEnergy::watt_hours() {
    const std::lock_guard lock(state().mutex);
    return state().watt_hours;
}

std::string RunEnergy::source() {
    const std::lock_guard lock(state().mutex);
    return state().source;
}

void RunEnergy::set(double watt_hours, std::string source) {
    const std::lock_guard lock(state().mutex);
    state().watt_hours = watt_hours;
    state().source = std::move(source);
}

std::optional<PowerSample> read_power(const dashboard::DashboardSources& sources, const MachinePaths& machine) {
    try {
        const bj::object power = sources.read_power();
        if (power.contains("accumulated_power_consumption") && power.at("power_consumption").is_int64()) {
            return PowerSample{static_cast<double>(power.at("power_consumption").get_int64()), "power_meter"};
        }
    } catch (const std::exception&) {
        // A meter that cannot be read leaves the GPUs' own figures.
    }
    if (const auto watts = telemetry::gpu_power_watts(machine)) return PowerSample{*watts, "gpu"};
    return std::nullopt;
}

asio::awaitable<void> watch_run_energy(asio::thread_pool& workers, std::function<std::optional<PowerSample>()> read,
                                       std::chrono::milliseconds interval) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    std::optional<EnergyIntegrator> run;
    // Each run makes its own stop signal, which tells one run from the next. A run is marked running a moment
    // before it makes its signal, so the registry may still hold the signal of the run that ended.
    StopSignalPtr measured;
    StopSignalPtr ended_signal;
    std::optional<std::string> folder;
    std::string source;
    std::string started;
    for (;;) {
        const bool llm = TrainingStateManager::get_training_running();
        const bool running = llm || LMMTrainingStateManager::get_training_running();
        StopSignalPtr signal = !running ? nullptr
                               : llm    ? TrainingStateManager::get_stop_training_event()
                                        : LMMTrainingStateManager::get_stop_training_event();
        if (signal == ended_signal) signal = nullptr;
        // The run measured so far ended and the next began between two readings: the first is kept on its own.
        const bool next_run = run && running && signal && measured && signal != measured;
        if (run && (!running || next_run)) {
            if (!running) {
                const std::optional<PowerSample> sample = co_await run_blocking(workers, [&read] { return read(); });
                if (sample) {
                    run->add(sample->watts, now_seconds());
                    source = sample->source;
                }
                RunEnergy::set(run->watt_hours(), source);
            }
            if (folder && !folder->empty()) {
                const double total = run->watt_hours();
                const std::string ended = local_time_text("%Y-%m-%dT%H:%M:%S");
                co_await run_blocking(workers, [&] { keep_energy(*folder, total, source, started, ended); });
            }
            ended_signal = measured;
            measured = nullptr;
            run.reset();
            folder.reset();
        }
        if (running && !run) {
            run.emplace();
            measured = signal;
            source.clear();
            started = local_time_text("%Y-%m-%dT%H:%M:%S");
            RunEnergy::set(0, "");
        }
        // A run marked running before its stop signal exists takes its signal once it is made.
        if (running && !measured) measured = signal;
        // The run's folder is written a moment after the run is marked running: the last one seen while it ran is
        // the one it used.
        if (running) folder = run_folder();
        if (run) {
            const std::optional<PowerSample> sample = co_await run_blocking(workers, [&read] { return read(); });
            if (sample) {
                run->add(sample->watts, now_seconds());
                source = sample->source;
            }
            RunEnergy::set(run->watt_hours(), source);
        }
        tick.expires_after(interval);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace rigd::metrics
