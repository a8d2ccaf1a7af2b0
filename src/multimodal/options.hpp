#pragma once
// The option catalogue of the multimodal fine-tuning form: the LLM catalogue over the multimodal model
// catalogue, with fewer schedulers and fine-tuning types, a multimodal demo dataset, and four more records for
// the image and video folders and encoders. Computed once at start; read-only afterwards.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/settings.hpp"

namespace rigd::multimodal {

// `models` is the loaded LMM_training_model.json catalogue (non-empty); `gpu_count` the GPUs found at start.
boost::json::object lmm_option_catalogue(const Settings& settings, int gpu_count, const boost::json::array& models);

// Reads LMM_training_model.json from the configuration folder and builds the catalogue; throws
// finetune::CatalogueError naming the file when it is missing, unreadable or offers no model.
boost::json::object load_lmm_option_catalogue(const Settings& settings, int gpu_count);

}  // namespace rigd::multimodal
