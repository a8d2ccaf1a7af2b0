/*
 * Tests the multimodal option catalogue against the LLM one built from the same settings. It must
 * have the same keys in the same order plus four folder and tower fields. Model paths resolve
 * under the home's model folder, and scheduler and fine-tuning choices are fixed. Loading must
 * refuse a model catalogue file that is empty, lists no options or is missing.
 */
#include "multimodal/options.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "finetune/options.hpp"
#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::multimodal {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Dumps the whole value as compact JSON text so nested values compare as single strings.
std::string compact(const boost::json::value& value) { return rigd::json::dump(value); }

// A development tree under a scratch folder, with the user's home at /home/u.
class MultimodalOptionsTest : public ::testing::Test {
protected:
    // The LLM catalogue file is written here so FinetuneOptions::load has something to compare
    // against.
    MultimodalOptionsTest() {
        MachinePaths machine;
        machine.tmp_root = dir_.path() / "tmp";
        settings_.emplace(false, dir_.path(), "/home/u", machine, "local");
        dir_.write("src/lib/source/config/training_model.json", R"({"options": [{"path": "/Llama"}]})");
    }
    void write_catalogue(std::string_view text) const {
        dir_.write("src/lib/source/config/LMM_training_model.json", text);
    }

    TempDir dir_;
    std::optional<Settings> settings_;
};

TEST_F(MultimodalOptionsTest, DiffersFromTheLlmCatalogueWhereTheFormDoes) {
    write_catalogue(R"({"options": [{"name": "Video-LLaVA-7B", "path": "/Video-LLaVA-7B", "template": "llava"}]})");
    const boost::json::object lmm = load_lmm_option_catalogue(*settings_, 2);
    const boost::json::object llm = finetune::FinetuneOptions::load(*settings_, 2).llm();

    std::vector<std::string> keys;
    for (const auto& member : lmm) keys.emplace_back(member.key());
    std::vector<std::string> expected_keys;
    for (const auto& member : llm) expected_keys.emplace_back(member.key());
    for (const char* key : {"IMAGE_FOLDER", "VIDEO_FOLDER", "image_tower", "video_tower"}) expected_keys.push_back(key);
    // Compared as vectors, so key order counts, not only the set of keys.
    EXPECT_EQ(keys, expected_keys);

    // The catalogue's path is joined under /home/u/model, both in model_path and in each
    // model_config entry.
    EXPECT_EQ(compact(lmm.at("model_path").at("options")), R"("/home/u/model/Video-LLaVA-7B")");
    EXPECT_EQ(compact(lmm.at("model_config").at("options")),
              R"([{"name":"Video-LLaVA-7B","path":"/home/u/model/Video-LLaVA-7B","template":"llava"}])");
    EXPECT_EQ(compact(lmm.at("lr_scheduler_type").at("options")), R"(["cosine"])");
    EXPECT_EQ(compact(lmm.at("finetuning_type").at("options")), R"(["full","lora"])");
    EXPECT_EQ(compact(lmm.at("dataset").at("options")), R"("/home/u/data/mllm_demo.json")");
    EXPECT_EQ(lmm.at("deepspeed_config"), llm.at("deepspeed_config"));
    EXPECT_EQ(lmm.at("precision"), llm.at("precision"));

    // Each extra field takes this shape, reusing the dataset field's description and key. Tower
    // names are upper case even though their keys are not.
    const auto record = [](const char* name, const char* default_text) {
        return compact(boost::json::object{{"name", name},
                                           {"type", "text"},
                                           {"desc", "Dataset used for training."},
                                           {"key", "dataset"},
                                           {"options", default_text}});
    };
    EXPECT_EQ(compact(lmm.at("IMAGE_FOLDER")), record("IMAGE_FOLDER", "/home/u/data/llava_image_tune"));
    EXPECT_EQ(compact(lmm.at("VIDEO_FOLDER")), record("VIDEO_FOLDER", ""));
    EXPECT_EQ(compact(lmm.at("image_tower")), record("IMAGE_TOWER", "/home/u/model/clip-vit-large-patch14-336"));
    EXPECT_EQ(compact(lmm.at("video_tower")), record("VIDEO_TOWER", ""));
}

TEST_F(MultimodalOptionsTest, RefusesToStartWithoutAUsableModelCatalogue) {
    // An empty file and an empty options list must both throw CatalogueError, with the file name
    // in the message. ADD_FAILURE catches a load that does not throw.
    for (const char* text : {"", "{\"options\": []}"}) {
        SCOPED_TRACE(text);
        write_catalogue(text);
        try {
            load_lmm_option_catalogue(*settings_, 1);
            ADD_FAILURE() << "loaded";
        } catch (const finetune::CatalogueError& error) {
            EXPECT_NE(std::string(error.what()).find("LMM_training_model.json"), std::string::npos) << error.what();
        }
    }
    // A missing file must throw as well.
    fs::remove(dir_.path() / "src/lib/source/config/LMM_training_model.json");
    EXPECT_THROW(load_lmm_option_catalogue(*settings_, 1), finetune::CatalogueError);
}

}  // namespace
}  // namespace rigd::multimodal
