/*
 * Carries out the load and release steps shared by every backend that runs its model in one
 * runtime helper process. start_and_load checks the environment, refuses a second model, starts
 * the helper with an exit callback and records it in helper_ before sending "load", so a
 * concurrent load is refused and an unload can end it mid-load. release takes the helper out of
 * helper_ before ending it, so its later exit callback finds nothing to report. The serial number
 * and the alive_ pointer let a callback tell whether its helper is still the current one and
 * whether the backend still exists.
 */
#include "inference/helper_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// A helper whose load failed has nothing under way.
constexpr auto kFailedLoadGrace = std::chrono::seconds(10);

}  // namespace

HelperBackend::HelperBackend(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings,
                             std::string module)
    : loop_(loop), workers_(workers), settings_(settings), module_(std::move(module)) {}

// Holders that read the flag see false; the exit callback's weak pointer expires once this member
// is destroyed along with the backend.
HelperBackend::~HelperBackend() { *alive_ = false; }

asio::awaitable<std::optional<BackendAnswer>> HelperBackend::start_and_load(const std::optional<std::string>& model,
                                                                            const LoadFields& fields,
                                                                            const LoadFailure& failure,
                                                                            bj::object& reply) {
    std::string problem;
    const std::optional<runtime::RuntimeEnvironment> environment =
        co_await runtime::activate_validation_environment(workers_, settings_, problem);
    if (!environment) {
        diag::print(problem);
        co_return BackendAnswer{500, problem};
    }
    // Checked after the environment, so while a helper is only loading, a second load is refused
    // as well.
    if (helper_) co_return BackendAnswer{500, "Another model is loaded please unload it first!"};
    if (!model) co_return BackendAnswer{404, "model_path error"};

    auto options = runtime::runtime_helper(settings_, *environment, module_);
    // Each start gets a new number. Example: helper 1 is released and helper 2 starts with serial
    // 2; helper 1's late exit carries serial 1 and is ignored.
    const long long serial = ++helper_serial_;
    options.on_exit = [this, alive = std::weak_ptr<bool>(alive_), serial](int status) {
        if (!alive.lock() || serial != helper_serial_ || !helper_) return;  // released already, or replaced
        diag::print("The " + module_ + " runtime ended (exit status " + std::to_string(status) +
                    "); no model is loaded");
        // on_helper_lost runs only for a helper whose load had finished; a helper that ends
        // mid-load only leaves helper_ empty.
        const bool was_loaded = loaded_;
        helper_.reset();
        loaded_ = false;
        if (was_loaded) on_helper_lost(status);
    };
    auto [helper, start_error] = runtime::HelperProcess::start(loop_.get_executor(), std::move(options));
    if (start_error) {
        problem = "[OSError]Cannot start the model runtime " + environment->python.string() + ": " +
                  start_error.message();
        diag::print(problem);
        co_return BackendAnswer{500, problem};
    }
    helper_ = helper;  // from here a second load is refused, and an unload ends this one

    bj::object request = fields(*environment);
    request["gpu_maker"] = environment->gpu_maker;
    reply = co_await helper->call("load", request);
    if (const auto error = runtime::error_of(reply)) {
        problem = failure(*error);
        diag::print(problem);
        co_await helper->shutdown(kFailedLoadGrace);
        // The shutdown awaits, and during it an unload and a new load may have put another helper
        // in helper_, which must not be cleared.
        if (helper_ == helper) helper_.reset();
        co_return BackendAnswer{500, problem};
    }
    // An unload during the "load" call moved helper_ out and is ending this helper, so the load
    // must not report success.
    if (helper_ != helper) co_return BackendAnswer{500, "[RuntimeError]The model was unloaded while it loaded"};
    loaded_ = true;
    co_return std::nullopt;
}

asio::awaitable<void> HelperBackend::release(std::chrono::milliseconds grace, bool wait) {
    // Moving the helper out first stops its exit callback from calling on_helper_lost and lets a
    // new load start at once.
    const std::shared_ptr<runtime::HelperProcess> helper = std::move(helper_);
    loaded_ = false;
    if (!helper) co_return;
    if (wait) {
        co_await helper->shutdown(grace);
    } else {
        // The lambda holds its own shared pointer, keeping the process object alive until the
        // background shutdown ends.
        asio::co_spawn(loop_, [helper, grace]() { return helper->shutdown(grace); }, asio::detached);
    }
}

}  // namespace rigd::inference
