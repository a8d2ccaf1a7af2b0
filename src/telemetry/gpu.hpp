#pragma once
// GPU telemetry: every operation runs `nvidia-smi` and then `rocm-smi` afresh and reads their
// outputs; nothing is cached, so two operations called one after the other run the tools twice.
//
// The operations that take a MachinePaths BLOCK the calling thread while the tools run (about a second on a
// real machine): call them on the worker pool (rigd::run_blocking), never on the event loop. They keep no
// state and are safe from any thread. A missing or failing tool is silent: that maker contributes no GPU.
//
// The overloads that take a list of records are the pure part (the aggregations), for the tests and for
// callers that already hold one reading.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/machine_paths.hpp"
#include "telemetry/gpu_records.hpp"

namespace rigd::telemetry {

// The tools' argument vectors, exactly as the tools expect them. nvidia-smi is found on PATH; rocm-smi runs
// from its fixed path (machine key `rocm_smi`, default /opt/rocm-6.4.1/bin/rocm-smi).
std::vector<std::string> nvidia_smi_argv();
std::vector<std::string> rocm_smi_argv(const MachinePaths& machine);

// The standard output of a tool that started and exited with status 0; nothing otherwise. Blocks.
std::optional<std::string> run_gpu_tool(const std::vector<std::string>& argv);

// Joins the two tools' outputs (nothing for a tool that did not answer): NVIDIA records first, in the tool's
// order, then AMD records. Output that is not valid UTF-8 contributes nothing, as a failed decode would.
std::vector<GpuDTO> gpus_from_tool_outputs(const std::optional<std::string>& nvidia_output,
                                           const std::optional<std::string>& amd_output);

// --- The operations (each runs the tools; blocking) ---

// Every GPU: NVIDIA first, then AMD; empty when no tool answers.
std::vector<GpuDTO> get_gpu_loading_state(const MachinePaths& machine);
std::size_t get_gpu_count(const MachinePaths& machine);
// Mean load rounded to 2 decimals; 0 without GPUs.
double gpu_loading_average(const MachinePaths& machine);
// Sum of vram_total_gb rounded to a whole number, halves to even; 0 without GPUs, and 0 when the sum is not a
// finite number within 64-bit range.
std::int64_t gpu_total_memory(const MachinePaths& machine);
std::vector<std::string> gpu_installed_name(const MachinePaths& machine);
// Plain maps with system_type, gpu_type, gpu_name, gpu_loading, vram_used_gb, vram_total_gb,
// vram_usage_percentage, gpu_temperature in this order.
std::vector<boost::json::object> get_gpu_multinode_loading_state(const MachinePaths& machine);

// --- The same over one reading (pure) ---

double gpu_loading_average(const std::vector<GpuDTO>& gpus);
std::int64_t gpu_total_memory(const std::vector<GpuDTO>& gpus);
std::vector<std::string> gpu_installed_name(const std::vector<GpuDTO>& gpus);
std::vector<boost::json::object> get_gpu_multinode_loading_state(const std::vector<GpuDTO>& gpus);

}  // namespace rigd::telemetry
