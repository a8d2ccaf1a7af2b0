/*
 * Registers the model library's HTTP routes on a route group, with each handler bound by reference
 * to the service's settings, worker pool or downloads module. Handlers that touch the disk are
 * wrapped in blocking_handler so they run on the worker pool, while /download and /download_end
 * are coroutines. /download parses its body up front and hands a shared DownloadContext to a
 * streamed body, which runs run_download while the answer is being written. /download_end awaits
 * stop_download on the same module that the download uses. initialise_downloads has to run before
 * register_downloads, because registration dereferences services.downloads.
 */
#include <boost/json.hpp>
#include <chrono>

#include "common/diagnostics.hpp"
#include "downloads/catalogue.hpp"
#include "downloads/hub_download.hpp"
#include "downloads/library_paths.hpp"
#include "downloads/records.hpp"
#include "downloads/register.hpp"
#include "downloads/sizes.hpp"
#include "http/http_error.hpp"
#include "service/services.hpp"

namespace rigd::downloads {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Used only as the schema of the {"message": ...} answers. The answers themselves are built by
// message().
struct Message {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(Message, (), (message))

http::Response message(const std::string& text) { return http::Response::json(bj::object{{"message", text}}); }

}  // namespace

void initialise_downloads(service::Services& services) { services.downloads = std::make_unique<DownloadsModule>(); }

void register_downloads(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;
    asio::thread_pool& workers = services.workers;
    // Dereferenced once here, so services.downloads must already hold the module that
    // initialise_downloads created.
    DownloadsModule& module = *services.downloads;

    group.get("/get_default_path", http::blocking_handler(workers, [&settings](http::Request&) {
        return message(download_folder(settings).string());
    }))
        .answers<Message>(200)
        .describe("The folder downloaded models go to");

    group.post("/save_default_path", http::blocking_handler(workers, [&settings](http::Request& request) {
        const std::string& folder = request.body_as<SaveModelPathDTO>().new_save_path;
        std::error_code ec;
        // A failed check (ec set) counts as "not a folder". Both this and a failed save are
        // answered as an ordinary message rather than an HTTP error.
        if (!fs::is_directory(folder, ec)) return message(folder + " is not a folder");
        try {
            save_download_folder(settings, folder);
        } catch (const std::exception& error) {
            // The exception's text goes only to diagnostics; the client gets a fixed text.
            diag::print(std::string("Set download path error: ") + error.what());
            return message("Set download path error");
        }
        return message(folder);
    }))
        .body<SaveModelPathDTO>()
        .answers<Message>(200)
        .describe("Choose the folder downloaded models go to");

    group.get("/get_model_list", http::blocking_handler(workers, [&settings](http::Request&) {
        const fs::path folder = download_folder(settings);
        bj::array models;
        for (const CatalogueModel& model : catalogue()) {
            // Each model's folder is the download folder plus the last part of its identifier, so
            // "owner/name" is looked up as <folder>/name. For a size of "3.03612GB", the entry
            // shows "3.04GB" and its status compares the folder with 3036120000 bytes. A catalogue
            // size without a unit makes .value() throw, and a size text shorter than two
            // characters makes format_size throw.
            models.push_back(bj::object{{"size", format_size(model.size)},
                                        {"type", model.type},
                                        {"model_name", model.identifier},
                                        {"status", model_status(folder / last_part(model.identifier),
                                                                size_to_bytes(model.size).value())}});
        }
        return http::Response::json(bj::object{{"message", std::move(models)}});
    }))
        .answers(200, "application/json", bj::object{{"type", "object"}})
        .describe("The catalogue of downloadable models, each with its size and whether it is on disk");

    group.post("/download", [&settings, &workers, &module](http::Request& request) -> asio::awaitable<http::Response> {
        DownloadModelDTO download = request.body_as<DownloadModelDTO>();
        // The context is shared into the stream's callback so it stays alive after this coroutine
        // returns and the body is written. hub_settings is read once, at request time.
        auto context = std::make_shared<DownloadContext>(DownloadContext{settings, workers, module, hub_settings(settings)});
        co_return http::Response::stream(
            "text/plain; charset=utf-8",
            [context, download = std::move(download)](http::BodyWriter& writer) -> asio::awaitable<void> {
                co_await run_download(*context, download, writer);
            });
    })
        .body<DownloadModelDTO>()
        .answers(200, "text/plain", bj::object{{"type", "string"}})
        .describe("Download a catalogue model from the model hub: its percentage once a second, then "
                  "\"Finish downloading\"");

    group.get("/download_end", [&module](http::Request&) -> asio::awaitable<http::Response> {
        // Suspends until stop_download's awaitable completes, so the answer comes after the stop.
        co_await stop_download(module);
        co_return message("Download process has been stopped");
    })
        .answers<Message>(200)
        .describe("Stop the download; answers once what it fetched is in the model's folder");

    group.post("/delete", http::blocking_handler(workers, [&settings](http::Request& request) {
        const std::string& name = request.body_as<DeleteModelDTO>().model_name_str;
        const std::string part = last_part(name);
        // Only the final part of the name is used, so "a/b" targets <download folder>/b. Empty,
        // "." and ".." are refused before any path is built.
        if (!is_folder_name(part)) {
            throw http::HttpError(400, "model_name_str must end in a folder name (not empty, not '.' or '..')");
        }
        const auto started = std::chrono::steady_clock::now();
        const fs::path folder = download_folder(settings) / part;
        std::error_code ec;
        if (!fs::exists(folder, ec)) return message("Folder '" + folder.string() + "' does not exist.");
        // Errors from remove_all land in ec. The elapsed time is logged whether or not the removal
        // succeeded, and only then is ec checked.
        fs::remove_all(folder, ec);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        diag::print("Deleting " + folder.string() + " took " + std::to_string(took.count()) + " s");
        if (ec) return message("Folder '" + folder.string() + "' could not be deleted: " + ec.message());
        return message("Folder '" + folder.string() + "' and all its contents have been deleted.");
    }))
        .body<DeleteModelDTO>()
        .answers<Message>(200)
        .answers<http::ErrorDetail>(400)
        .describe("Delete a downloaded model's folder");
}

}  // namespace rigd::downloads
