/*
 * Builds what the fine-tuning form offers. `load` reads training_model.json from the configured
 * folder through `load_model_catalogue`, which checks the file and prefixes each model's path.
 * `llm_option_catalogue` then puts together one record per setting from small builders. Every
 * record carries name, type, desc and key, plus either `options` (the choices, or a default value)
 * or `min`/`max`. `for_task` hands out the LLM catalogue, or the multimodal one once
 * `set_multimodal_catalogue` has stored it. Settings paths are read with `.value()`, so a missing
 * key throws out of `load` instead of giving an empty path.
 */
#include "finetune/options.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "json/json_parse.hpp"

namespace rigd::finetune {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The generic record: `options` may be any JSON value, such as an array of choices, a default text
// or a single path, and the form reads it according to `type`.
json::object choice(std::string_view name, std::string_view type, std::string_view desc, std::string_view key,
                    json::value options) {
    return json::object{{"name", name}, {"type", type}, {"desc", desc}, {"key", key}, {"options", std::move(options)}};
}

// A text record has no choices, so its default text travels in the `options` member as a JSON
// string.
json::object text(std::string_view name, std::string_view desc, std::string_view key, std::string default_text) {
    return choice(name, "text", desc, key, json::value(std::move(default_text)));
}

// Int ranges are whole JSON numbers, float ranges numbers with a fraction (0.0, 1.0): the form picks its input
// kind from them.
json::object int_range(std::string_view name, std::string_view desc, std::string_view key, std::int64_t min,
                       std::int64_t max) {
    return json::object{{"name", name}, {"type", "int"}, {"desc", desc}, {"key", key}, {"min", min}, {"max", max}};
}

json::object float_range(std::string_view name, std::string_view desc, std::string_view key, double min, double max) {
    return json::object{{"name", name}, {"type", "float"}, {"desc", desc}, {"key", key}, {"min", min}, {"max", max}};
}

// Copies each view into a JSON string, keeping the order the form shows them in.
json::array texts(std::initializer_list<std::string_view> values) {
    json::array array;
    for (const auto value : values) array.emplace_back(value);
    return array;
}

// `.value()` throws when the settings hold no path under `key`, so a missing default path aborts
// catalogue construction.
std::string well_known(const Settings& settings, std::string_view key) {
    return settings.load_finetune_path(key).value();
}

}  // namespace

const std::vector<std::string>& memory_placements() {
    // A function-local static is built once on first call and then shared, so every caller gets
    // the same vector in the same order.
    static const std::vector<std::string> placements = {
        "VRAM Only",
        "VRAM + DRAM (optimizers)",
        "VRAM + DRAM (optimizers) + DRAM (parameters)",
        "VRAM + DRAM (optimizers) + SSD (parameters)",
        "VRAM + DRAM (parameters) + SSD (optimizers)",
        "VRAM + DRAM + SSD (optimizers + parameters)",
    };
    return placements;
}

json::array load_model_catalogue(const fs::path& file, const std::string& model_folder) {
    const std::string where = "Model catalogue " + file.string();
    std::ifstream in(file, std::ios::binary);
    // An unopenable file is reported as unreadable, not as empty or as invalid JSON.
    if (!in) throw CatalogueError(where + " cannot be read");
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading to end of file sets eofbit and failbit, which are expected; only badbit marks a real
    // read error.
    if (in.bad()) throw CatalogueError(where + " cannot be read");
    // Text made only of blanks and line breaks, such as "\n  \n", counts as empty and gets its own
    // message instead of a parse error.
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) throw CatalogueError(where + " is empty");

    boost::system::error_code ec;
    // Parse errors come back through `ec` rather than as an exception, so they can be rethrown as
    // CatalogueError naming the file.
    json::value parsed = rigd::json::parse(content, ec);
    if (ec) throw CatalogueError(where + " is not valid JSON: " + ec.message());
    const json::object* root = parsed.if_object();
    // A root that is not an object leaves `options` null and gets the same "no options list" error
    // as a missing key.
    const json::value* options = root != nullptr ? root->if_contains("options") : nullptr;
    if (options == nullptr || !options->is_array()) throw CatalogueError(where + " has no \"options\" list");
    if (options->get_array().empty()) throw CatalogueError(where + " offers no models: its \"options\" list is empty");

    // Copied because `options` points into a const view; the paths are rewritten in this copy.
    json::array models = options->get_array();
    // Indexed so the error can name the bad entry's position, starting at 0.
    for (std::size_t i = 0; i < models.size(); ++i) {
        json::object* entry = models[i].if_object();
        json::value* path = entry != nullptr ? entry->if_contains("path") : nullptr;
        if (path == nullptr || !path->is_string()) {
            throw CatalogueError(where + ": entry " + std::to_string(i) + " has no \"path\" text");
        }
        // Plain concatenation: the entries' paths begin with "/".
        *path = json::string(model_folder + std::string(path->get_string()));
    }
    return models;
}

json::object llm_option_catalogue(const Settings& settings, int gpu_count, const json::array& models) {
    json::array devices;
    // Devices are named "0" to "gpu_count-1"; a count of zero or less gives an empty multi-select.
    for (int i = 0; i < gpu_count; ++i) devices.emplace_back(std::to_string(i));
    json::array placements;
    for (const auto& placement : memory_placements()) placements.emplace_back(placement);
    // The first model's path is the default of `model_path`; `load_model_catalogue` guarantees
    // that every entry has a `path` string.
    const json::value first_model_path = models.empty() ? json::value("") : models.front().at("path");

    json::object catalogue;
    // boost::json::object keeps insertion order, so the order of these assignments is the order
    // the records are serialised in.
    catalogue["resume_from_checkpoint"] =
        text("Checkpoint Folder", "Path to the folder where checkpoints are stored.", "resume_from_checkpoint",
             well_known(settings, "default_checkpoint_path"));
    catalogue["visible_devices"] = choice("Visible Devices", "multi-select", "IDs of GPUs that are available for use.",
                                          "visible_devices", std::move(devices));
    // A "text" record whose `options` holds the default path instead of a list of choices.
    catalogue["model_path"] = choice("Model Paths", "text", "Paths to model directories.", "model_path",
                                     first_model_path);
    // `models` is a const reference, so the whole catalogue is copied into this record.
    catalogue["model_config"] = choice("MODEL CONFIG", "select-one", "MODEL CONFIG", "model_config", models);
    catalogue["learning_rate"] =
        float_range("Learning Rate", "Minimum and maximum learning rate.", "learning_rate", 0.0, 1.0);
    catalogue["num_train_epochs"] = int_range(
        "Training Epochs", "Minimum and maximum number of training epochs.", "num_train_epochs", 0, 50);
    catalogue["per_device_train_batch_size"] =
        int_range("Train Batch Size", "Minimum and maximum training batch size per device.",
                  "per_device_train_batch_size", 0, 128);
    catalogue["lr_scheduler_type"] =
        choice("LR Scheduler Type", "select-one", "Type of scheduler for adjusting the learning rate.",
               "lr_scheduler_type", texts({"cosine", "linear"}));
    catalogue["save_strategy"] = choice("Save Strategy", "select-one", "Strategy to save the model during training.",
                                        "save_strategy", texts({"no", "steps", "epoch"}));
    catalogue["save_steps"] =
        int_range("Save Steps", "Minimum and maximum steps for saving the model.", "save_steps", 500, 100000);
    catalogue["precision"] = choice("Precision", "select-one", "Precision setting for model computation.",
                                    "precision", texts({"fp16", "bf16", "fp32"}));
    catalogue["finetuning_type"] = choice("Finetuning type", "select-one", "Method of finetuning the model.",
                                          "finetuning_type", texts({"full", "freeze", "lora"}));
    catalogue["lora_targets"] = choice("LoRA Targets", "multi-select", "LoRA targets for parameter adjustment.",
                                       "lora_targets", texts({"q_proj", "v_proj", "k_proj", "o_proj"}));
    catalogue["dataset"] = text("Dataset", "Dataset used for training.", "dataset",
                                (fs::path(well_known(settings, "default_datasets_path")) / "oaast_sft.json").string());
    catalogue["deepspeed_config"] = choice("DeepSpeed Config", "select-one", "Configuration files for DeepSpeed.",
                                           "deepspeed_config", std::move(placements));
    // The choices here are JSON booleans, not strings like the other select-one records.
    catalogue["flash_attn"] = choice("Flash Attention", "select-one", "Enable or disable flash attention.",
                                     "flash_attn", json::array{true, false});
    catalogue["max_length"] =
        int_range("Max Length", "Minimum and maximum sequence length.", "max_length", 0, 8192);
    catalogue["num_layer_trainable"] =
        int_range("Freeze Trainable Layers", "Minimum and maximum number of layers that can be trained.",
                  "num_layer_trainable", 0, 12);
    catalogue["name_module_trainable"] =
        choice("Freeze Trainable Modules", "select-one", "Trainable modules in the model.", "name_module_trainable",
               texts({"mlp", "self_attention"}));
    catalogue["lora_r"] = int_range("LoRA Rank", "Minimum and maximum rank for LoRA.", "lora_r", 0, 1024);
    catalogue["lora_alpha"] =
        int_range("LoRA Alpha", "Minimum and maximum alpha value for LoRA.", "lora_alpha", 0, 2048);
    catalogue["lora_dropout"] =
        float_range("LoRA Dropout", "Minimum and maximum dropout rate for LoRA.", "lora_dropout", 0.0, 0.1);
    // "None" is offered as text alongside the bit counts.
    catalogue["quantization_bit"] = choice("Quantization Bit", "select-one", "Number of bits for quantization.",
                                           "quantization_bit", texts({"None", "4", "8"}));
    catalogue["output_dir"] = text("Output Folder", "Path to the folder where output is stored.", "output_dir",
                                   well_known(settings, "default_output_path"));
    return catalogue;
}

FinetuneOptions FinetuneOptions::load(const Settings& settings, int gpu_count) {
    // The catalogue must load before the option records are built, because `model_path` and
    // `model_config` are taken from it.
    const fs::path file = fs::path(settings.load_finetune_path("default_config_path").value()) / "training_model.json";
    const json::array models = load_model_catalogue(file, settings.load_finetune_path("default_model_path").value());
    return FinetuneOptions(llm_option_catalogue(settings, gpu_count, models));
}

// Returns a copy of the stored catalogue; the comparison is exact, so "llm" gives JSON null.
json::value FinetuneOptions::for_task(std::string_view task) const {
    if (task == "LLM") return llm_;
    if (task == "LMM" && lmm_) return *lmm_;
    return nullptr;
}

}  // namespace rigd::finetune
