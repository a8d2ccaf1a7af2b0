#pragma once
// What the multimodal fine-tuning module keeps for the life of the service. Created once at start-up;
// read-only afterwards.

#include <boost/json/object.hpp>

namespace rigd::multimodal {

struct MultimodalModule {
    // The answer of the options query for the task "LMM".
    boost::json::object options;
};

}  // namespace rigd::multimodal
