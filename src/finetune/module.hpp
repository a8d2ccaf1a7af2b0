#pragma once
// What the fine-tuning module keeps for the life of the service: the training settings and the option
// catalogue read at start, and the services a run needs. Created once at start-up; read-only afterwards.

#include <memory>

#include "finetune/options.hpp"
#include "finetune/run_queue.hpp"
#include "finetune/run_settings.hpp"
#include "finetune/training_run.hpp"

namespace rigd::finetune {

struct FinetuneModule {
    TrainingConfig config;
    FinetuneOptions options;
    std::unique_ptr<RunServices> run_services;
    std::unique_ptr<RunQueue> queue;
};

}  // namespace rigd::finetune
