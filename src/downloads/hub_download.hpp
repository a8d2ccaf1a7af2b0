#pragma once
// One model download: a git clone (with large files) of the model's repository from the model hub into the
// temporary clone folder, its progress measured by the folder's size once a second against the catalogue's size,
// then moved into the model's folder. Each event is a line of the answer; "Finish downloading" is always the last.
// One download at a time. Loop only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string>

#include "common/settings.hpp"
#include "downloads/module.hpp"
#include "downloads/records.hpp"
#include "http/response.hpp"

namespace rigd::downloads {

inline constexpr const char* kFinished = "Finish downloading";

struct HubSettings {
    std::string git_endpoint;        // the repositories are <git_endpoint>/<owner>/<name>
    std::chrono::milliseconds stall;  // no growth for this long ends the clone
};
// [model_hub] git_endpoint (default the hub address the service downloads through) and download_stall_seconds
// (default 30) of the service settings.
HubSettings hub_settings(const Settings& settings);

struct DownloadContext {
    const Settings& settings;
    boost::asio::thread_pool& workers;
    DownloadsModule& module;
    HubSettings hub;
};

boost::asio::awaitable<void> run_download(DownloadContext& context, const DownloadModelDTO& request,
                                          http::BodyWriter& writer);

// The stop request: ends the clone (its files are still moved) and waits until the download has let go of the
// model folder.
boost::asio::awaitable<void> stop_download(DownloadsModule& module);

}  // namespace rigd::downloads
