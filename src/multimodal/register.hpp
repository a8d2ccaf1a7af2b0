#pragma once
// Start-up and routes of the multimodal fine-tuning module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::multimodal {

// Points HF_ENDPOINT at the model hub's mirror for the whole process, then reads LMM_training_model.json and
// builds the multimodal option catalogue; a missing or empty catalogue stops the start.
void initialise_multimodal(service::Services& services);
// Needs the LLM module's training settings and the WebSocket module, both made while initialising.
void register_multimodal(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::multimodal
