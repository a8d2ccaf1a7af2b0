#pragma once
// What dataset production keeps for the life of the service: the current run (the latest one started), which the
// stop request ends and answers for, also after it ended. Loop only.

#include <memory>

#include "datasets/production_run.hpp"

namespace rigd::datasets {

struct DatasetsModule {
    std::shared_ptr<ProductionRun> current_run;
};

}  // namespace rigd::datasets
