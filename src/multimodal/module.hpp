#pragma once
// What the multimodal fine-tuning module keeps for the life of the service: the option catalogue read at start
// and the services its runs need. Created once at start-up; read-only afterwards.

#include <boost/json/object.hpp>
#include <memory>

#include "finetune/training_run.hpp"

namespace rigd::multimodal {

struct MultimodalModule {
    // The answer of the options query for the task "LMM".
    boost::json::object options;
    // Completed when the routes are registered, once the WebSocket module exists.
    std::unique_ptr<finetune::RunServices> run_services;
};

}  // namespace rigd::multimodal
