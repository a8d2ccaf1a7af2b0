// rigd: the local back-end service of the workstation's desktop application.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/diagnostics.hpp"
#include "common/settings.hpp"
#include "finetune/run_recovery.hpp"
#include "finetune/schedule_threads.hpp"
#include "multimodal/scheduled_runs.hpp"
#include "http/server.hpp"
#include "multinode/listener.hpp"
#include "service/app.hpp"
#include "service/services.hpp"
#include "service/startup.hpp"
#include "service/subsystems.hpp"

namespace {

// Ends the process at once: background threads never hold an exit back.
[[noreturn]] void quit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int run(int argc, char** argv) {
    using namespace rigd;
    const Settings settings = Settings::discover(std::filesystem::read_symlink("/proc/self/exe"));
    service::set_process_environment(settings.machine());

    boost::asio::io_context loop(1);
    boost::asio::thread_pool workers(4);
    service::Services services{settings, loop, workers, {}, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (const auto& subsystem : service::subsystems()) {
        if (subsystem.initialise != nullptr) subsystem.initialise(services);
    }

    std::filesystem::create_directories(settings.load_finetune_path("default_output_path").value());

    const service::ApiSettings api = service::read_api_settings(settings.load_service_config());
    service::ServiceApp app(services, api);

    diag::print(service::kBanner);
    if (!service::write_handoff_files(argc, argv, settings.machine())) quit(1);
    // Before the schedule threads and the first request: a run still training from before holds the one-run claim.
    finetune::start_queue_dispatcher(loop, *services.finetune->queue, *services.finetune->run_services,
                                     multimodal::queued_run_preparer(*services.multimodal->run_services));
    finetune::recover_active_run(loop, *services.finetune->run_services, *services.multimodal->run_services);
    const auto schedule_threads = finetune::start_schedule_threads(
        services, multimodal::scheduled_run_preparer(*services.multimodal->run_services));
    multinode::start_discovery_listener(settings);

    http::Server server(loop, app, api.limits);
    if (const auto ec = server.listen(api.host, api.port)) {
        diag::error("Cannot serve on " + api.host + ":" + std::to_string(api.port) + ": " + ec.message());
        quit(1);
    }
    server.start();
    diag::print("Serving on http://" + api.host + ":" + std::to_string(server.port()));
    loop.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is an error code, not a reason to die
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        rigd::diag::error(std::string("Start-up failed: ") + error.what());
        quit(1);
    }
}
