/*
 * Resolves the validation conda environment from the machine's GPU maker and section [training],
 * activates it, and builds the launch options for a rigd_runtime helper module inside it. The
 * blocking overload does the work itself. The awaitable overload runs it on the worker pool and
 * turns an exception into failure text with an empty optional. runtime_helper only reads an
 * environment already resolved by one of them.
 */
#include "runtime/runtime_environment.hpp"

#include "common/conda.hpp"
#include "common/worker_pool.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::runtime {

RuntimeEnvironment activate_validation_environment(const Settings& settings) {
    RuntimeEnvironment environment;
    environment.gpu_maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
    environment.name = settings.load_config().require("training", validation_conda_env_key(environment.gpu_maker));
    activate_conda_env(settings, environment.name);
    // The interpreter is located under the home folder's .conda/envs/<name>/bin rather than asked
    // of conda.
    environment.python = settings.home() / ".conda" / "envs" / environment.name / "bin" / "python";
    return environment;
}

boost::asio::awaitable<std::optional<RuntimeEnvironment>> activate_validation_environment(
    boost::asio::thread_pool& workers, const Settings& settings, std::string& failure) {
    std::optional<RuntimeEnvironment> environment;
    // The lambda writes environment and failure by reference; this coroutine stays suspended until
    // the lambda has run, so both are still alive when it writes them.
    co_await run_blocking(workers, [&] {
        try {
            environment = activate_validation_environment(settings);
        } catch (const std::exception& error) {
            // On a throw the optional stays empty, so callers read failure only then; the prefix
            // is joined to what() with no space in between.
            failure = std::string("[RuntimeError]") + error.what();
        }
    });
    co_return environment;
}

HelperProcess::Options runtime_helper(const Settings& settings, const RuntimeEnvironment& environment,
                                      const std::string& module) {
    const std::filesystem::path package_dir =
        std::filesystem::path(settings.load_finetune_path("lib_dir_path").value()) / "lib" / "runtime";
    std::string search_path = package_dir.string();
    // The package folder comes first, so its modules are found before anything on the lookup list;
    // with an empty list the search path is the package folder alone.
    if (const std::string lookup = LibraryLookupList::search_path(); !lookup.empty()) search_path += ":" + lookup;
    HelperProcess::Options options;
    options.name = module;
    options.argv = {environment.python.string(), "-m", "rigd_runtime." + module};
    options.env = {{"PYTHONPATH", search_path},
                   {"PYTHONUNBUFFERED", "1"},
                   {"HF_HUB_OFFLINE", "1"},
                   {"TRANSFORMERS_OFFLINE", "1"}};
    return options;
}

}  // namespace rigd::runtime
