/*
 * Tests the helpers that turn a multimodal fine-tuning request into script values, and the request
 * parsing that comes before them. chat_template_for picks a template name from the model path.
 * dataset_names reduces dataset files to the names the script passes. parse_body_record fills
 * LMMFinetuneConfigDTO from a JSON body and adds each problem to a FieldErrors list instead of
 * stopping at the first one.
 */
#include "multimodal/script_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/records.hpp"
#include "multimodal/records.hpp"

namespace rigd::multimodal {
namespace {

TEST(MultimodalScriptValues, ChatTemplateFromTheModelsName) {
    // Matching ignores case, and the checks run in order: "FewShot-Llava" yields fewshot, so that
    // check comes before llava. A path with no known marker, or an empty path, falls back to
    // default.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/model/llava-v1.5-7b", "llava"},
        {"/home/u/model/Qwen2-VL-7B-Instruct", "qwen2_vl"},
        {"/home/u/model/LLaVA-Llama-3-8B", "llama3"},  // "llama" is tested before "llava"
        {"/data/m/InternVL2-8B", "default"},
        {"/models/FewShot-Llava", "fewshot"},
        {"", "default"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(chat_template_for(path), expected);
    }
}

TEST(MultimodalScriptValues, DatasetNamesAreFileNamesCutAtTheirFirstDot) {
    // Names are joined by single blanks in list order, a file with no dot keeps its whole name,
    // and an empty list gives an empty string.
    EXPECT_EQ(dataset_names({"~/data/mllm_demo.json", "~/data/mllm_video_demo.json"}), "mllm_demo mllm_video_demo");
    EXPECT_EQ(dataset_names({"a.b.json"}), "a");
    EXPECT_EQ(dataset_names({"/data/plain"}), "plain");
    EXPECT_EQ(dataset_names({}), "");
}

// Builds a body with each of the 24 members once plus an extra "unknown" member. dataset and
// max_length are spliced in as raw JSON text, so callers must pass the quotes or brackets
// themselves.
std::string body(const std::string& dataset, const std::string& max_length = "1024") {
    return R"({"experiment_name":"e","IMAGE_FOLDER":"","image_tower":"","VIDEO_FOLDER":"","video_tower":"",)"
           R"("visible_devices":"0","dataset":)" +
           dataset + R"(,"max_length":)" + max_length +
           R"(,"finetuning_type":"lora","per_device_train_batch_size":2,)"
           R"("lr_scheduler_type":"cosine","save_strategy":"steps","save_steps":100,"learning_rate":"5e-5",)"
           R"("num_train_epochs":1,"lora_r":8,"lora_alpha":16,"quantization_bit":"None","deepspeed_config":"VRAM",)"
           R"("model_path":"~/model/llava","expand_config":"","output_dir":"/o","resume_from_checkpoint":"",)"
           R"("is_resume":false,"unknown":1})";
}

TEST(MultimodalStartRecord, ReadsAListOfDatasetsWithTheCommonCoercions) {
    http::FieldErrors errors;
    const auto record = http::parse_body_record<LMMFinetuneConfigDTO>(body(R"(["a.json","b.json"])", R"("1024")"),
                                                                        errors);
    // No errors means the extra "unknown" member is passed over and the quoted "1024" is coerced
    // to the number.
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(record.dataset, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(record.max_length, 1024);

    http::FieldErrors refused;
    http::parse_body_record<LMMFinetuneConfigDTO>(body(R"("a.json")"), refused);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].type, "list_type");
    http::FieldErrors missing;
    http::parse_body_record<LMMFinetuneConfigDTO>("{}", missing);
    EXPECT_EQ(missing.size(), 24u);  // every member is required
}

}  // namespace
}  // namespace rigd::multimodal
