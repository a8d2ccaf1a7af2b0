/*
 * Takes one reading of the machine, the power meter and, while a run trains, its progress and
 * loss, then turns a reading into Prometheus gauge and counter families. take_snapshot puts each
 * source in its own try block, so a failing source leaves only its optional field empty and the
 * rest of the snapshot stands. machine_families converts the readers' gigabyte, megabyte and
 * percent figures into bytes and 0-to-1 ratios. task_families adds the registries' running flags,
 * read at call time rather than taken from the snapshot, and the run's progress and loss.
 */
#include "metrics/machine_snapshot.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"

namespace rigd::metrics {
namespace bj = boost::json;

namespace {

// Binary units: figures in gigabytes are scaled by 2^30 and those in megabytes by 2^20, so 8 GB
// becomes 8589934592 bytes.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// Accepts any of the three JSON number kinds or a string. std::stod reads the longest numeric
// prefix, so "42.5%" gives 42.5, while a string with no leading number, or one out of range, gives
// nullopt.
std::optional<double> number_of(const bj::value& value) {
    if (value.is_double()) return value.get_double();
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    if (value.is_string()) {
        try {
            return std::stod(std::string(value.get_string()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Families start without samples; add returns the family, so samples can be chained onto it.
MetricFamily gauge(std::string name, std::string help) { return MetricFamily{std::move(name), std::move(help), "gauge", {}}; }
MetricFamily counter(std::string name, std::string help) {
    return MetricFamily{std::move(name), std::move(help), "counter", {}};
}

}  // namespace

MachineSnapshot take_snapshot(const dashboard::DashboardSources& sources, bool training_running) {
    MachineSnapshot snapshot;
    try {
        // A throwing reader leaves machine empty, and machine_families then writes none of the
        // machine's families for this snapshot.
        snapshot.machine = sources.read_machine();
    } catch (const std::exception& error) {
        diag::print(std::string("Metrics: the machine reading failed: ") + error.what());
    }
    try {
        const bj::object power = sources.read_power();
        // A meter that answered says how much it has counted; without that the zero is no reading.
        if (power.contains("accumulated_power_consumption")) {
            // at throws if the meter sent the accumulated figure but no power_consumption, and the
            // catch below then leaves power_watts empty. A non-numeric value leaves it empty too.
            snapshot.power_watts = number_of(power.at("power_consumption"));
        }
    } catch (const std::exception& error) {
        diag::print(std::string("Metrics: the power reading failed: ") + error.what());
    }
    if (training_running) {
        try {
            // progress is stored before read_loss runs, so a failing loss read keeps the progress
            // and drops only the loss.
            snapshot.progress = sources.read_progress();
            snapshot.loss = sources.read_loss();
        } catch (const std::exception&) {
            // Said on the diagnostics by the readers; the run's metrics are left out of this scrape.
        }
    }
    // Wall-clock seconds, taken after the readings finish, so it marks their end rather than their
    // start.
    snapshot.taken_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return snapshot;
}

std::vector<MetricFamily> machine_families(const MachineSnapshot& snapshot) {
    std::vector<MetricFamily> families;
    if (snapshot.machine) {
        const dashboard::MachineReadings& m = *snapshot.machine;
        auto utilisation = gauge("rigd_gpu_utilization_ratio", "GPU load, 0 to 1.");
        auto used = gauge("rigd_gpu_memory_used_bytes", "GPU memory in use.");
        auto total = gauge("rigd_gpu_memory_total_bytes", "GPU memory installed.");
        auto temperature = gauge("rigd_gpu_temperature_celsius", "GPU temperature.");
        // GPUs are labelled by their position in the reading and their name. With no GPUs the four
        // families stay empty, and exposition drops them.
        for (std::size_t i = 0; i < m.gpus.size(); ++i) {
            const Labels labels = {{"gpu", std::to_string(i)}, {"name", m.gpus[i].gpu_name}};
            // Loading is a percentage, so 50 becomes 0.5.
            utilisation.add(m.gpus[i].gpu_loading / 100, labels);
            used.add(m.gpus[i].vram_used_gb * kGiB, labels);
            total.add(m.gpus[i].vram_total_gb * kGiB, labels);
            temperature.add(m.gpus[i].gpu_temperature, labels);
        }
        families.insert(families.end(), {utilisation, used, total, temperature});
        families.push_back(gauge("rigd_cpu_utilization_ratio", "CPU load over all cores, 0 to 1.").add(m.cpu.cpu_loading / 100));
        families.push_back(gauge("rigd_cpu_temperature_celsius", "CPU temperature.").add(m.cpu.cpu_temperature));
        families.push_back(gauge("rigd_memory_used_bytes", "Memory in use.").add(m.ram.memory_used_gb * kGiB));
        families.push_back(gauge("rigd_memory_total_bytes", "Memory installed.").add(m.ram.memory_total_gb * kGiB));
        families.push_back(counter("rigd_swap_in_bytes_total", "Bytes swapped in since the machine started.")
                               .add(m.ram.read_bytes_gb * kGiB));
        families.push_back(counter("rigd_swap_out_bytes_total", "Bytes swapped out since the machine started.")
                               .add(m.ram.write_bytes_gb * kGiB));
        const Labels device = {{"device", m.ssd.name}};
        families.push_back(gauge("rigd_scratch_ssd_used_bytes", "Space used on the scratch SSD.")
                               .add(m.ssd.used_gb * kGiB, device));
        families.push_back(gauge("rigd_scratch_ssd_size_bytes", "Size of the scratch SSD.").add(m.ssd.total_gb * kGiB, device));
        families.push_back(counter("rigd_scratch_ssd_read_bytes_total", "Bytes read from the scratch SSD.")
                               .add(m.ssd.read_bytes_gb * kGiB, device));
        families.push_back(counter("rigd_scratch_ssd_written_bytes_total", "Bytes written to the scratch SSD.")
                               .add(m.ssd.write_bytes_gb * kGiB, device));
        // Network totals arrive in megabytes and are scaled by 2^20.
        families.push_back(counter("rigd_network_received_bytes_total", "Bytes received over all interfaces.")
                               .add(m.network.bytes_recv_mb * kMiB));
        families.push_back(counter("rigd_network_sent_bytes_total", "Bytes sent over all interfaces.")
                               .add(m.network.bytes_sent_mb * kMiB));
    }
    if (snapshot.power_watts) {
        families.push_back(gauge("rigd_power_draw_watts", "The workstation's power draw, from the USB power meter.")
                               .add(*snapshot.power_watts));
    }
    // Written even when the machine reading failed, so every scrape shows when the snapshot it
    // reports was taken.
    families.push_back(gauge("rigd_machine_reading_timestamp_seconds", "When the machine readings above were taken.")
                           .add(snapshot.taken_at));
    return families;
}

std::vector<MetricFamily> task_families(const MachineSnapshot& snapshot) {
    auto running = gauge("rigd_task_running", "Whether a task of the kind runs (1) or not (0).");
    // The flags are read live at each call, so they can disagree with a snapshot reused from an
    // earlier scrape.
    running.add(TrainingStateManager::get_training_running() ? 1 : 0, {{"task", "finetune"}});
    running.add(LMMTrainingStateManager::get_training_running() ? 1 : 0, {{"task", "multimodal_finetune"}});
    running.add(LLMProduceDatasetStateManager::get_producing_running() ? 1 : 0, {{"task", "dataset_production"}});
    running.add(DownloadModelStateManager::get_downloading_running() ? 1 : 0, {{"task", "model_download"}});
    std::vector<MetricFamily> families{running};
    if (snapshot.progress) {
        // A percentage that is neither a number nor a numeric string leaves the progress gauge
        // out, but the throughput below is still written.
        if (const auto percentage = number_of(snapshot.progress->percentage)) {
            families.push_back(gauge("rigd_training_progress_ratio", "The current fine-tuning run's progress, 0 to 1.")
                                   .add(*percentage / 100));
        }
        families.push_back(gauge("rigd_training_tokens_per_second", "The current fine-tuning run's throughput.")
                               .add(snapshot.progress->tokens));
    }
    if (snapshot.loss) {
        families.push_back(gauge("rigd_training_loss", "The current fine-tuning run's last logged loss.").add(snapshot.loss->loss));
        families.push_back(gauge("rigd_training_step", "The current fine-tuning run's last logged step.")
                               .add(static_cast<double>(snapshot.loss->current_steps)));
    }
    return families;
}

}  // namespace rigd::metrics
