#pragma once
// What every backend over one runtime helper process shares: the load steps that start the helper in the
// validation environment and have it load the model, the helper's end at unload, and the state a helper that
// dies leaves (no model). One helper per loaded model; event loop only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "inference/backend.hpp"
#include "runtime/helper_process.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::inference {

class HelperBackend : public InferenceBackend {
public:
    ~HelperBackend() override;

protected:
    // `module`: the helper program, rigd_runtime.<module>.
    HelperBackend(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings,
                  std::string module);

    // The fields of the helper's "load" request, made once the checks passed (the model path is given).
    using LoadFields = std::function<boost::json::object(const runtime::RuntimeEnvironment&)>;
    // The load answer's message for the helper's error.
    using LoadFailure = std::function<std::string(const runtime::HelperError&)>;

    // The environment, the refusal while a model is held (or loading), the model path's presence, the helper's
    // start and its "load": absent when the model is loaded (`reply` then holds the helper's "end" message),
    // else the answer. A failure is written to the diagnostics and leaves no helper.
    boost::asio::awaitable<std::optional<BackendAnswer>> start_and_load(const std::optional<std::string>& model,
                                                                        const LoadFields& fields,
                                                                        const LoadFailure& failure,
                                                                        boost::json::object& reply);
    // Forgets the helper and ends it, waiting up to `grace` for it: its answers under way may finish within
    // it when the helper program lets them. With `wait` false the helper ends in the background.
    boost::asio::awaitable<void> release(std::chrono::milliseconds grace, bool wait);

    bool holds_model() const { return helper_ != nullptr && loaded_; }
    // The helper that holds the model; only while holds_model().
    runtime::HelperProcess& helper() { return *helper_; }
    // Runs on the loop when the helper holding the model ended by itself; the helper is already forgotten.
    virtual void on_helper_lost(int /*status*/) {}

    boost::asio::io_context& loop_;
    boost::asio::thread_pool& workers_;
    const Settings& settings_;
    // Alive while this backend is: callbacks of helpers that outlive it check it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

private:
    std::string module_;
    std::shared_ptr<runtime::HelperProcess> helper_;
    long long helper_serial_ = 0;
    bool loaded_ = false;
};

}  // namespace rigd::inference
