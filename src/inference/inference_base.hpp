#pragma once
// What every inference backend shares: the process-wide selection of the current inference kind and text
// backend, and three helpers the backends and the load dialog use. The selection is read and written on the
// event loop only; the helpers are free functions safe on any thread (clean_caches blocks: worker pool only).

#include <filesystem>
#include <optional>
#include <string>

#include "common/machine_paths.hpp"

namespace rigd::inference {

inline constexpr const char* kTextToText = "text-to-text";
inline constexpr const char* kTextToImage = "text-to-image";
inline constexpr const char* kTextToVideo = "text-to-video";
inline constexpr const char* kImageTextToText = "image-text-to-text";

// The current kind and, for text, the backend serving it. A load moves them before it tries, so a failed
// load still moves them; an unload clears the text backend, or the kind for the media kinds.
struct InferenceSelection {
    std::optional<std::string> inference_type;  // one of the four kinds
    std::optional<std::string> tool;            // "llamacpp", "transformers" or "ktransformers"
};

// The GGUF file for a model path: the path itself when it ends in ".gguf" (any case; not looked for on disk),
// else the first entry of a directory, in listing order, whose name ends so. "~" is not expanded.
std::optional<std::filesystem::path> point_to_gguf_model(const std::string& path);

// Asks the kernel to drop its page cache: "3" to the standard input of `sudo /usr/bin/tee
// /proc/sys/vm/drop_caches`, without a shell, waiting for it. A failure is only logged.
void clean_caches();

// Physical CPU cores (not logical processors): the distinct cores of the processor topology under `sys_root`,
// else the distinct (physical id, core id) pairs of cpuinfo under `proc_root`; absent when neither tells.
std::optional<long long> get_user_cpu_thread(const MachinePaths& machine);

}  // namespace rigd::inference
