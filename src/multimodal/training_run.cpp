/*
 * Turns a multimodal start request into a run plan and hands it to the shared fine-tune runner,
 * which drives the run under LMMTrainingStateManager.
 */
#include "multimodal/training_run.hpp"

#include "multimodal/script_writer.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::multimodal {

boost::asio::awaitable<void> run(finetune::RunServices& services, LMMFinetuneConfigDTO request,
                                finetune::QueueHook queued) {
    // These values are copied out first because the request is moved into the writer lambda below.
    const long long batch = request.per_device_train_batch_size;
    const long long max_length = request.max_length;
    std::string experiment_name = request.experiment_name;
    std::string dataset;
    // The dataset names are joined by commas, so ["a", "b"] gives "a,b".
    for (const auto& name : request.dataset) dataset += (dataset.empty() ? "" : ",") + name;
    auto write = [&services, request = std::move(request)] {
        const Settings& settings = services.settings;
        const std::string maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
        // The GPU maker chooses the conda environment; the null node address is never read for a
        // single-node run.
        TrainingProcess process(request, finetune::ScriptContext{settings, services.config, maker, nullptr});
        process.write_script();
    };
    const finetune::LaunchForm launch{.pid_file_name = std::string(kPidFileName), .is_multinode = false};
    // GCC 12 mishandles temporaries inside a co_await expression: the plan is made first.
    finetune::RunPlan plan{batch,        max_length,           launch, std::move(write), "multimodal",
                           std::move(experiment_name), std::move(dataset), std::move(queued)};
    co_await finetune::run_plan<LMMTrainingStateManager>(services, std::move(plan));
}

}  // namespace rigd::multimodal
