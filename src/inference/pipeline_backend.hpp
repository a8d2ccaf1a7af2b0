#pragma once
// The image and video backends' common part: a diffusion pipeline in a runtime helper that writes its files into
// the folder chosen at load, which the file routes may then serve. A stop releases the pipeline; the helper
// finishes the work under way (up to a grace time) and then ends. Event loop only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "files/permitted_folders.hpp"
#include "inference/helper_backend.hpp"

namespace rigd::inference {

// A size or count the request may leave out, as the helper takes it.
boost::json::value number_or_null(const std::optional<long long>& value);

class PipelineBackend : public HelperBackend {
public:
    struct Texts {
        std::string module;               // the helper program
        std::string no_save_path;         // the load's answer without a save_path
        std::string load_failure_prefix;  // put before the text of a pipeline that could not be loaded
    };

    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;

protected:
    PipelineBackend(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings,
                    files::PermittedFolders& permitted, Texts texts, std::chrono::milliseconds finish_grace);

    // Where the files go; absent unless a pipeline is loaded.
    std::optional<std::filesystem::path> save_path_;

private:
    files::PermittedFolders& permitted_;
    Texts texts_;
    std::chrono::milliseconds finish_grace_;
};

}  // namespace rigd::inference
