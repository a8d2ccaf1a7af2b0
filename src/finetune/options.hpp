#pragma once
// The option catalogue of the fine-tuning form and the model catalogue it offers. Both are computed once when
// the subsystem initialises and never change afterwards, so a FinetuneOptions may be read from any thread.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"

namespace rigd::finetune {

// A model catalogue that is missing, unreadable or empty: the service cannot offer a fine-tuning form.
struct CatalogueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The six memory placements offered by `deepspeed_config`, in the order the form shows them.
const std::vector<std::string>& memory_placements();

// The entries of the catalogue file's `options` list, each `path` prefixed with `model_folder` by plain
// concatenation (the entries' paths start with "/"); every other member is kept as written. Throws
// CatalogueError naming the file when it is missing, unreadable, not JSON, or its list is absent or empty.
boost::json::array load_model_catalogue(const std::filesystem::path& file, const std::string& model_folder);

// The LLM catalogue: one option record per setting, in the order the form shows them. `models` is the loaded
// model catalogue (non-empty); `gpu_count` is the number of GPUs found at start.
boost::json::object llm_option_catalogue(const Settings& settings, int gpu_count, const boost::json::array& models);

// The answers of the options query, by task.
class FinetuneOptions {
public:
    // Reads training_model.json from the configuration folder; throws CatalogueError as load_model_catalogue.
    static FinetuneOptions load(const Settings& settings, int gpu_count);

    explicit FinetuneOptions(boost::json::object llm_catalogue) : llm_(std::move(llm_catalogue)) {}

    // The multimodal module hands its catalogue in here when it initialises; until then "LMM" answers null.
    void set_multimodal_catalogue(boost::json::object catalogue) { lmm_ = std::move(catalogue); }

    // "LLM": the LLM catalogue; "LMM": the multimodal one when present; anything else (case matters): null.
    boost::json::value for_task(std::string_view task) const;

    const boost::json::object& llm() const { return llm_; }

private:
    boost::json::object llm_;
    std::optional<boost::json::object> lmm_;
};

}  // namespace rigd::finetune
