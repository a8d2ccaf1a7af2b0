/*
 * Tests FinetuneOptions, which reads a JSON model catalogue from the development tree and builds
 * the form's option set for a task. It also tests FinetuneConfigDTO, the start request's record,
 * as parsed through http::parse_body_record. The fixture writes the catalogue under a scratch tree
 * with the home at /home/u, so every expected path starts there. Options are loaded with a chosen
 * GPU count and then read per task or per field. The record tests check which values are coerced,
 * which are refused, and where each error is located.
 */
#include "finetune/options.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "finetune/records.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Two catalogue entries, one with a template and a size, the other with tags, showing that only
// path is rewritten and every other member passes through untouched.
constexpr const char* kModels = R"({
    "options": [
        {"name": "Llama-2-7b-chat-hf", "path": "/Llama-2-7b-chat-hf", "template": "llama2", "size_gb": 13.48},
        {"name": "Qwen2-7B-Instruct", "path": "/Qwen2-7B-Instruct", "tags": ["chat", "zh"]}
    ]
})";

// A development tree under a scratch folder, with the user's home at /home/u.
class FinetuneOptionsTest : public ::testing::Test {
protected:
    // Settings is built in the constructor body so it can take the local MachinePaths, whose
    // tmp_root points inside the scratch folder. Each test gets a fresh tree.
    FinetuneOptionsTest() {
        MachinePaths machine;
        machine.tmp_root = dir_.path() / "tmp";
        settings_.emplace(false, dir_.path(), "/home/u", machine, "local");
    }
    // The catalogue path that load reads, relative to the tree root. Error messages must contain
    // it.
    fs::path catalogue_file() const { return dir_.path() / "src/lib/source/config/training_model.json"; }
    void write_catalogue(std::string_view text) const { dir_.write("src/lib/source/config/training_model.json", text); }

    TempDir dir_;
    std::optional<Settings> settings_;
};

// Turns a JSON value into one line of text with rigd::json::dump. Every comparison in this file
// goes through it, so values are compared as written text rather than by structure.
std::string compact(const boost::json::value& value) { return rigd::json::dump(value); }

// for_task("LLM") must give every form field in this order. Text fields carry a single default
// string built from the home, select fields carry a list, and int and float fields carry a min and
// max. visible_devices follows the GPU count of 2, and model_path takes the first catalogue
// entry's path under /home/u/model.
TEST_F(FinetuneOptionsTest, OffersEverySettingInTheFormsOrder) {
    write_catalogue(kModels);
    const FinetuneOptions options = FinetuneOptions::load(*settings_, 2);
    // Parsed and written again in the compact form, so member order and 0 against 0.0 both count.
    const boost::json::value expected = test_support::parse_json(R"J({
            "resume_from_checkpoint": {
                "name": "Checkpoint Folder",
                "type": "text",
                "desc": "Path to the folder where checkpoints are stored.",
                "key": "resume_from_checkpoint",
                "options": "/home/u/output/checkpoint"
            },
            "visible_devices": {
                "name": "Visible Devices",
                "type": "multi-select",
                "desc": "IDs of GPUs that are available for use.",
                "key": "visible_devices",
                "options": ["0", "1"]
            },
            "model_path": {
                "name": "Model Paths",
                "type": "text",
                "desc": "Paths to model directories.",
                "key": "model_path",
                "options": "/home/u/model/Llama-2-7b-chat-hf"
            },
            "model_config": {
                "name": "MODEL CONFIG",
                "type": "select-one",
                "desc": "MODEL CONFIG",
                "key": "model_config",
                "options": [
                    {
                        "name": "Llama-2-7b-chat-hf",
                        "path": "/home/u/model/Llama-2-7b-chat-hf",
                        "template": "llama2",
                        "size_gb": 13.48
                    },
                    {
                        "name": "Qwen2-7B-Instruct",
                        "path": "/home/u/model/Qwen2-7B-Instruct",
                        "tags": ["chat", "zh"]
                    }
                ]
            },
            "learning_rate": {
                "name": "Learning Rate",
                "type": "float",
                "desc": "Minimum and maximum learning rate.",
                "key": "learning_rate",
                "min": 0.0,
                "max": 1.0
            },
            "num_train_epochs": {
                "name": "Training Epochs",
                "type": "int",
                "desc": "Minimum and maximum number of training epochs.",
                "key": "num_train_epochs",
                "min": 0,
                "max": 50
            },
            "per_device_train_batch_size": {
                "name": "Train Batch Size",
                "type": "int",
                "desc": "Minimum and maximum training batch size per device.",
                "key": "per_device_train_batch_size",
                "min": 0,
                "max": 128
            },
            "lr_scheduler_type": {
                "name": "LR Scheduler Type",
                "type": "select-one",
                "desc": "Type of scheduler for adjusting the learning rate.",
                "key": "lr_scheduler_type",
                "options": ["cosine", "linear"]
            },
            "save_strategy": {
                "name": "Save Strategy",
                "type": "select-one",
                "desc": "Strategy to save the model during training.",
                "key": "save_strategy",
                "options": ["no", "steps", "epoch"]
            },
            "save_steps": {
                "name": "Save Steps",
                "type": "int",
                "desc": "Minimum and maximum steps for saving the model.",
                "key": "save_steps",
                "min": 500,
                "max": 100000
            },
            "precision": {
                "name": "Precision",
                "type": "select-one",
                "desc": "Precision setting for model computation.",
                "key": "precision",
                "options": ["fp16", "bf16", "fp32"]
            },
            "finetuning_type": {
                "name": "Finetuning type",
                "type": "select-one",
                "desc": "Method of finetuning the model.",
                "key": "finetuning_type",
                "options": ["full", "freeze", "lora"]
            },
            "lora_targets": {
                "name": "LoRA Targets",
                "type": "multi-select",
                "desc": "LoRA targets for parameter adjustment.",
                "key": "lora_targets",
                "options": ["q_proj", "v_proj", "k_proj", "o_proj"]
            },
            "dataset": {
                "name": "Dataset",
                "type": "text",
                "desc": "Dataset used for training.",
                "key": "dataset",
                "options": "/home/u/data/oaast_sft.json"
            },
            "deepspeed_config": {
                "name": "DeepSpeed Config",
                "type": "select-one",
                "desc": "Configuration files for DeepSpeed.",
                "key": "deepspeed_config",
                "options": [
                    "VRAM Only",
                    "VRAM + DRAM (optimizers)",
                    "VRAM + DRAM (optimizers) + DRAM (parameters)",
                    "VRAM + DRAM (optimizers) + SSD (parameters)",
                    "VRAM + DRAM (parameters) + SSD (optimizers)",
                    "VRAM + DRAM + SSD (optimizers + parameters)"
                ]
            },
            "flash_attn": {
                "name": "Flash Attention",
                "type": "select-one",
                "desc": "Enable or disable flash attention.",
                "key": "flash_attn",
                "options": [true, false]
            },
            "max_length": {
                "name": "Max Length",
                "type": "int",
                "desc": "Minimum and maximum sequence length.",
                "key": "max_length",
                "min": 0,
                "max": 8192
            },
            "num_layer_trainable": {
                "name": "Freeze Trainable Layers",
                "type": "int",
                "desc": "Minimum and maximum number of layers that can be trained.",
                "key": "num_layer_trainable",
                "min": 0,
                "max": 12
            },
            "name_module_trainable": {
                "name": "Freeze Trainable Modules",
                "type": "select-one",
                "desc": "Trainable modules in the model.",
                "key": "name_module_trainable",
                "options": ["mlp", "self_attention"]
            },
            "lora_r": {
                "name": "LoRA Rank",
                "type": "int",
                "desc": "Minimum and maximum rank for LoRA.",
                "key": "lora_r",
                "min": 0,
                "max": 1024
            },
            "lora_alpha": {
                "name": "LoRA Alpha",
                "type": "int",
                "desc": "Minimum and maximum alpha value for LoRA.",
                "key": "lora_alpha",
                "min": 0,
                "max": 2048
            },
            "lora_dropout": {
                "name": "LoRA Dropout",
                "type": "float",
                "desc": "Minimum and maximum dropout rate for LoRA.",
                "key": "lora_dropout",
                "min": 0.0,
                "max": 0.1
            },
            "quantization_bit": {
                "name": "Quantization Bit",
                "type": "select-one",
                "desc": "Number of bits for quantization.",
                "key": "quantization_bit",
                "options": ["None", "4", "8"]
            },
            "output_dir": {
                "name": "Output Folder",
                "type": "text",
                "desc": "Path to the folder where output is stored.",
                "key": "output_dir",
                "options": "/home/u/output"
            }
        })J");
    // Comparing dumped text rather than values also catches a field moved out of the form's order.
    EXPECT_EQ(compact(options.for_task("LLM")), compact(expected));
}

// Device ids count from 0 and are given as texts, one per GPU. Zero GPUs gives an empty list
// rather than an error.
TEST_F(FinetuneOptionsTest, OffersOneDeviceIdPerGpu) {
    write_catalogue(kModels);
    const std::vector<std::pair<int, std::string>> cases = {{0, "[]"}, {1, R"(["0"])"}, {2, R"(["0","1"])"},
                                                            {4, R"(["0","1","2","3"])"}};
    for (const auto& [gpus, expected] : cases) {
        SCOPED_TRACE(gpus);
        const FinetuneOptions options = FinetuneOptions::load(*settings_, gpus);
        EXPECT_EQ(compact(options.llm().at("visible_devices").at("options")), expected);
    }
}

// For "raw" the result is /home/u/modelraw, with no separator added. Members other than path, even
// null ones, are kept as they are.
TEST_F(FinetuneOptionsTest, PrefixesModelPathsWithTheModelFolderAsTheyAre) {
    // Plain concatenation: a path without its leading "/" is glued on, not joined.
    write_catalogue(R"({"options": [{"path": "/Llama-2-7b-chat-hf"}, {"path": "raw", "extra": null}]})");
    const FinetuneOptions options = FinetuneOptions::load(*settings_, 1);
    // model_path shows only the first entry's path, while model_config lists every entry.
    EXPECT_EQ(compact(options.llm().at("model_path").at("options")), R"("/home/u/model/Llama-2-7b-chat-hf")");
    EXPECT_EQ(compact(options.llm().at("model_config").at("options")),
              R"([{"path":"/home/u/model/Llama-2-7b-chat-hf"},{"path":"/home/u/modelraw","extra":null}])");
}

// for_task matches the task name exactly: lower case, an empty name and a trailing space all give
// null.
TEST_F(FinetuneOptionsTest, AnswersByTaskAndCaseMatters) {
    write_catalogue(kModels);
    // Not const, because set_multimodal_catalogue changes it below.
    FinetuneOptions options = FinetuneOptions::load(*settings_, 1);
    EXPECT_TRUE(options.for_task("LLM").is_object());
    for (const char* task : {"llm", "LMM", "", "LLM "}) {
        SCOPED_TRACE(task);
        EXPECT_TRUE(options.for_task(task).is_null());
    }
    // The multimodal set comes from outside through set_multimodal_catalogue and is handed back
    // unchanged for "LMM". Before this call, "LMM" gives null like any unknown task.
    options.set_multimodal_catalogue(boost::json::object{{"IMAGE_FOLDER", 1}});
    EXPECT_EQ(compact(options.for_task("LMM")), R"({"IMAGE_FOLDER":1})");
    EXPECT_TRUE(options.for_task("lmm").is_null());
}

// Every listed flaw in the catalogue, and a missing file, must throw CatalogueError. For the
// flawed texts the message must contain the catalogue file's full path.
TEST_F(FinetuneOptionsTest, RefusesToStartWithoutAUsableModelCatalogue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"blank file", "  \n"},
        {"not JSON", "{\"options\": ["},
        {"not an object", "[{\"path\": \"/m\"}]"},
        {"no options list", "{\"models\": []}"},
        {"options not a list", "{\"options\": {\"path\": \"/m\"}}"},
        {"empty options list", "{\"options\": []}"},
        {"entry without a path", "{\"options\": [{\"name\": \"m\"}]}"},
        {"entry whose path is not text", "{\"options\": [{\"path\": 7}]}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write_catalogue(text);
        // ADD_FAILURE records a load that wrongly succeeded and lets the loop go on, so one loaded
        // case does not hide the others.
        try {
            FinetuneOptions::load(*settings_, 1);
            ADD_FAILURE() << "loaded";
        } catch (const CatalogueError& error) {
            EXPECT_NE(std::string(error.what()).find(catalogue_file().string()), std::string::npos) << error.what();
        }
    }
    // The missing file is checked last, after the loop has rewritten the file for every case. Only
    // the exception type is checked here.
    fs::remove(catalogue_file());
    EXPECT_THROW(FinetuneOptions::load(*settings_, 1), CatalogueError);
}

// The start request's record: the coercions clients rely on, and the members a scan's node records keep.
http::FieldErrors parse_errors(const boost::json::object& body, FinetuneConfigDTO* out = nullptr) {
    // Serialises the object back to text and parses it the way a request body is parsed, gathering
    // problems in a FieldErrors list. The record is copied out only when out is given, so a test
    // may check values, errors or both.
    http::FieldErrors errors;
    FinetuneConfigDTO record = http::parse_body_record<FinetuneConfigDTO>(boost::json::serialize(body), errors);
    if (out != nullptr) *out = record;
    return errors;
}

// A body holding every field the form sends, all valid, so a test can change one member and expect
// exactly that member to fail. It leaves out lora_dropout on purpose, which the next test relies
// on.
boost::json::object valid_start_body() {
    return test_support::parse_json(R"({
        "experiment_name": "demo", "visible_devices": "0,1", "dataset": "/home/u/data/oaast_sft.json",
        "max_length": 2048, "finetuning_type": "lora", "num_layer_trainable": 3, "name_module_trainable": "mlp",
        "per_device_train_batch_size": 4, "lr_scheduler_type": "cosine", "save_strategy": "steps",
        "save_steps": 500, "learning_rate": "5e-5", "num_train_epochs": 3, "precision": "fp16",
        "lora_targets": "q_proj,v_proj", "lora_r": 8, "lora_alpha": 16, "quantization_bit": "None",
        "flash_attn": false, "deepspeed_config": "VRAM Only", "model_path": "/home/u/model/m", "expand_config": "",
        "output_dir": "/home/u/output", "resume_from_checkpoint": "", "is_resume": false, "is_multinode": false,
        "multinode_info": [], "is_tp": false})")
        .as_object();
}

// Digit texts become integers, learning_rate stays the text it was sent as, and an absent
// lora_dropout is filled with 0.05. A JSON null instead leaves it empty.
TEST(FinetuneConfigRecord, AcceptsWhatTheFormSendsAndFillsTheDropout) {
    FinetuneConfigDTO record;
    boost::json::object body = valid_start_body();
    body["max_length"] = "4096";  // integers may come as digit texts
    ASSERT_TRUE(parse_errors(body, &record).empty());
    EXPECT_EQ(record.max_length, 4096);
    EXPECT_EQ(record.learning_rate, "5e-5");
    EXPECT_EQ(record.lora_dropout, 0.05);

    body["lora_dropout"] = nullptr;
    // The same record is reused; the copy from parse_errors overwrites it whole, so 0.05 cannot
    // linger.
    ASSERT_TRUE(parse_errors(body, &record).empty());
    EXPECT_EQ(record.lora_dropout, std::nullopt);
}

// Each wrong value must give exactly one error, located at ["body", field], so a bad field never
// spills errors onto its neighbours.
TEST(FinetuneConfigRecord, RefusesValuesOfTheWrongKind) {
    const std::vector<std::pair<std::string, boost::json::value>> cases = {
        {"learning_rate", 0.00005},     // a number would lose how it was written
        {"experiment_name", 7},         // texts are never made from numbers
        {"flash_attn", "true"},         // booleans only as JSON booleans
        {"max_length", 2048.5},
        {"save_steps", "500 steps"},
        {"multinode_info", "enp1s0"},
        {"lora_dropout", "a lot"},
    };
    for (const auto& [field, value] : cases) {
        SCOPED_TRACE(field);
        boost::json::object body = valid_start_body();
        body[field] = value;
        const http::FieldErrors errors = parse_errors(body);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(compact(errors[0].loc), "[\"body\",\"" + field + "\"]");
    }
    // Removing expand_config and is_tp gives one error each, so both are required even when they
    // would be empty or false.
    boost::json::object body = valid_start_body();
    body.erase("expand_config");
    body.erase("is_tp");
    EXPECT_EQ(parse_errors(body).size(), 2u);
}

// A node record needs port and GPUs. Its other members shown here must survive a round trip
// through to_json as the same compact text, order included.
TEST(FinetuneConfigRecord, NodeRecordsNeedPortAndGpusAndKeepTheRest) {
    boost::json::object body = valid_start_body();
    const std::string node =
        R"({"username":"ada","deviceName":"rig-1","host_ip":"192.168.1.10","port":"enp1s0",)"
        R"("CPUs":{"model":"x"},"GPUs":[{"name":"a"},{"name":"b"}],"SSD":[],"memory":64})";
    body["multinode_info"] = boost::json::array{test_support::parse_json(node)};
    FinetuneConfigDTO record;
    ASSERT_TRUE(parse_errors(body, &record).empty());
    ASSERT_EQ(record.multinode_info.size(), 1u);
    EXPECT_EQ(record.multinode_info[0].GPUs.size(), 2u);
    EXPECT_EQ(compact(http::to_json(record.multinode_info[0])), node);

    // Dropping either required member gives one error whose location runs through the array index
    // 0 to that member.
    for (const char* member : {"port", "GPUs"}) {
        SCOPED_TRACE(member);
        boost::json::object lacking = test_support::parse_json(node).as_object();
        lacking.erase(member);
        body["multinode_info"] = boost::json::array{lacking};
        const http::FieldErrors errors = parse_errors(body);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(compact(errors[0].loc), std::string(R"(["body","multinode_info",0,")") + member + "\"]");
    }
}

}  // namespace
}  // namespace rigd::finetune
