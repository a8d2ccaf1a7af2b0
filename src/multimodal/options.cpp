/*
 * Builds the multimodal fine-tuning option catalogue by taking the LLM catalogue over the model
 * list from LMM_training_model.json and overriding its scheduler, fine-tuning type and dataset
 * options. It then adds four records for the image and video folders and encoders, each copied
 * from the dataset record.
 */
#include "multimodal/options.hpp"

#include <filesystem>
#include <string>

#include "finetune/options.hpp"

namespace rigd::multimodal {
namespace json = boost::json;
namespace fs = std::filesystem;

json::object lmm_option_catalogue(const Settings& settings, int gpu_count, const json::array& models) {
    json::object catalogue = finetune::llm_option_catalogue(settings, gpu_count, models);
    // Each override replaces only the "options" member of the LLM record, keeping the rest of it.
    catalogue["lr_scheduler_type"].as_object()["options"] = json::array{"cosine"};
    catalogue["finetuning_type"].as_object()["options"] = json::array{"full", "lora"};
    const fs::path datasets = settings.load_finetune_path("default_datasets_path").value();
    const fs::path model_folder = settings.load_finetune_path("default_model_path").value();
    catalogue["dataset"].as_object()["options"] = (datasets / "mllm_demo.json").string();

    // The folders and encoders are all offered as further dataset texts, after the output folder.
    const auto dataset_text = [&catalogue](const char* name, std::string default_text) {
        // Copies the dataset record after its options were set above, so each new record keeps the
        // dataset record's other fields and only its name and default text change.
        json::object record = catalogue.at("dataset").as_object();
        record["name"] = name;
        record["options"] = std::move(default_text);
        return record;
    };
    catalogue["IMAGE_FOLDER"] = dataset_text("IMAGE_FOLDER", (datasets / "llava_image_tune").string());
    catalogue["VIDEO_FOLDER"] = dataset_text("VIDEO_FOLDER", "");
    // The catalogue keys are lower case for the encoders while the record names are upper case, so
    // keys and names differ here.
    catalogue["image_tower"] = dataset_text("IMAGE_TOWER", (model_folder / "clip-vit-large-patch14-336").string());
    catalogue["video_tower"] = dataset_text("VIDEO_TOWER", "");
    return catalogue;
}

json::object load_lmm_option_catalogue(const Settings& settings, int gpu_count) {
    const fs::path file =
        fs::path(settings.load_finetune_path("default_config_path").value()) / "LMM_training_model.json";
    // Models are loaded relative to the default model folder before the catalogue is built from
    // them.
    const json::array models =
        finetune::load_model_catalogue(file, settings.load_finetune_path("default_model_path").value());
    return lmm_option_catalogue(settings, gpu_count, models);
}

}  // namespace rigd::multimodal
