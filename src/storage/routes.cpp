#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/worker_pool.hpp"
#include "http/http_error.hpp"
#include "http/records.hpp"
#include "service/services.hpp"
#include "storage/failure.hpp"
#include "storage/mount.hpp"
#include "storage/records.hpp"
#include "storage/register.hpp"
#include "storage/ssd_list.hpp"

namespace rigd::storage {
namespace asio = boost::asio;

namespace {

// Mount and unmount requests change the drives one at a time: their work queues on one strand of the worker
// pool, so a second request waits until the first is done (the application sends one at a time anyway),
// without holding a worker thread while it waits and without ever blocking the event loop.
class DriveChanges {
public:
    explicit DriveChanges(asio::thread_pool& workers) : strand_(asio::make_strand(workers)) {}

    template <class Work>
    asio::awaitable<std::string> run(Work& work) {
        co_return co_await asio::co_spawn(
            strand_, [&work]() -> asio::awaitable<std::string> { co_return work(); }, asio::use_awaitable);
    }

private:
    asio::strand<asio::thread_pool::executor_type> strand_;
};

// Each handler waits this long before its work, without holding the loop.
asio::awaitable<void> settle() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
}

http::Response message(const std::string& text) { return http::Response::json(boost::json::object{{"message", text}}); }

// The route is the outer layer of a failure's text: one more "500: ".
template <class Body, class Operation>
http::Handler drive_change(std::shared_ptr<DriveChanges> changes, const MachinePaths& machine, Operation operation) {
    return [changes, &machine, operation](http::Request& request) -> asio::awaitable<http::Response> {
        const Body& body = request.body_as<Body>();
        co_await settle();
        auto work = [&machine, &body, &operation] { return operation(machine, body.device_name, body.password); };
        std::string answer;
        std::string failure;
        try {
            answer = co_await changes->run(work);
        } catch (const std::exception& error) {
            failure = layered(error.what());
        }
        if (!failure.empty()) throw http::HttpError(500, boost::json::string(failure));
        co_return message(answer);
    };
}

}  // namespace

void register_storage(http::RouteGroup& group, service::Services& services) {
    const MachinePaths& machine = services.settings.machine();
    asio::thread_pool& workers = services.workers;
    // Shared by the two routes that change the drives, and kept by them.
    const auto changes = std::make_shared<DriveChanges>(workers);

    group.get("/ssds", [&machine, &workers](http::Request&) -> asio::awaitable<http::Response> {
        co_await settle();
        std::string failure;
        SSDList list;
        try {
            list.ssds = co_await run_blocking(workers, [&machine] { return show_ssds(machine); });
        } catch (const std::exception& error) {
            failure = layered(error.what());
        }
        if (!failure.empty()) throw http::HttpError(500, boost::json::string(failure));
        co_return http::Response::json(http::to_json(list));
    })
        .answers<SSDList>(200)
        .answers<http::ErrorDetail>(500)
        .describe("The NVMe drives that may hold the scratch volume, with their mount status");

    group.post("/mount", drive_change<MountSSDDTO>(changes, machine, mount_ssd))
        .body<MountSSDDTO>()
        .answers<StorageMessage>(200)
        .answers<http::ErrorDetail>(500)
        .describe("Format a drive and mount it as the scratch volume, or join a second one to it as a RAID 0 array "
                  "(all data on the drives is lost)");

    group.post("/unmount", drive_change<UnMountSSDDTO>(changes, machine, unmount_one_ssd))
        .body<UnMountSSDDTO>()
        .answers<StorageMessage>(200)
        .answers<http::ErrorDetail>(500)
        .describe("Unmount the scratch volume: the drive, or the whole array whichever member is named");
}

}  // namespace rigd::storage
