#pragma once
// The validation environment that model runtimes run in, chosen by the machine's GPU maker, and how one of the
// helper programs of the rigd_runtime package is started in it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "runtime/helper_process.hpp"

namespace rigd::runtime {

struct RuntimeEnvironment {
    std::string gpu_maker;         // "NVIDIA", "AMD", or what the probe answered otherwise
    std::string name;              // the conda environment's name
    std::filesystem::path python;  // the environment's interpreter
};

// Reads the GPU maker, names the environment from section [training] by it and puts the environment in front of
// the library lookup list. Blocking (the maker probe may run a tool): worker threads only. Throws when the
// training settings lack the key.
RuntimeEnvironment activate_validation_environment(const Settings& settings);

// The same on a worker thread; a failure is answered as "[RuntimeError]<what went wrong>" in `failure`.
boost::asio::awaitable<std::optional<RuntimeEnvironment>> activate_validation_environment(
    boost::asio::thread_pool& workers, const Settings& settings, std::string& failure);

// The helper program `rigd_runtime.<module>` under the environment's interpreter: the package and then the
// lookup list as its module search path, unbuffered output, and the model hub switched off, so a model path
// that is not a folder fails instead of fetching code to run.
HelperProcess::Options runtime_helper(const Settings& settings, const RuntimeEnvironment& environment,
                                      const std::string& module);

}  // namespace rigd::runtime
