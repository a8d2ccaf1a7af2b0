#pragma once
// Start-up of the multimodal fine-tuning module.

namespace rigd::service {
struct Services;
}

namespace rigd::multimodal {

// Reads LMM_training_model.json and builds the multimodal option catalogue; a missing or empty catalogue
// stops the start.
void initialise_multimodal(service::Services& services);

}  // namespace rigd::multimodal
