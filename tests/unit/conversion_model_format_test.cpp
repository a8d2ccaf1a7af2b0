/*
 * Tests recognise_model_format, which walks a folder and names a model format from file names, and
 * list_model_formats, which applies it to each subfolder of a parent folder. Every case is built
 * with make in a fresh temporary folder, then compared by format alone or also by the file that
 * decided. The table shows which rule wins: adapters over safetensors, GGML names over .bin, and a
 * folder's own files before its subfolders. A noted .bin gives way to a firmer match found deeper,
 * and llava in the folder name decides once any file exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "conversion/model_format.hpp"
#include "test_support.hpp"

namespace rigd::conversion {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// One table row: why labels a failure, folder also serves as the model name passed in, and format
// is nullopt when no model should be found.
struct FormatCase {
    const char* why;
    const char* folder;
    std::vector<const char*> files;  // relative to the folder; a name ending in "/" is an empty folder
    std::optional<std::string> format;
};

// Creates each parent folder before its file, and writes "x" into every file so no file is empty.
void make(const fs::path& folder, const std::vector<const char*>& files) {
    fs::create_directories(folder);
    for (const std::string file : files) {
        if (file.ends_with('/')) {
            fs::create_directories(folder / file);
        } else {
            fs::create_directories((folder / file).parent_path());
            std::ofstream(folder / file) << "x";
        }
    }
}

TEST(ConversionModelFormat, FileNamesDecideInRuleOrder) {
    // Only cases whose answer does not hang on the order in which a folder lists its files.
    const std::vector<FormatCase> cases = {
        {"an adapter beats safetensors", "run", {"adapter_config.json", "adapter_model.safetensors"}, "lora"},
        {"adapter is found in any case", "run", {"Adapter_Weights.BIN"}, "lora"},
        {"pytorch_model.bin is a checkpoint",
         "ckpt",
         {"training_args.bin", "pytorch_model.bin"},
         "hf (safetensor/bin)"},
        {"any other .bin is noted as bin", "ckpt", {"training_args.bin", "model-00001.bin"}, "bin"},
        {"training arguments alone", "ckpt", {"training_args.bin"}, std::nullopt},
        {"a GGML name beats .bin", "old", {"llama-7b.ggmlv3.q4_0.bin"}, "ggmlv3"},
        {"gguf", "new", {"tiny-Q8_0.gguf"}, "gguf"},
        {"Meta's checkpoint", "meta", {"params.json", "consolidated.00.pth"}, "pth"},
        {"random-number states are no model", "ckpt", {"rng_state_0.pth", "rng_state_1.pth"}, std::nullopt},
        {"a plain .pt", "run", {"model.pt"}, "pt"},
        {"optimiser and model-state shards only",
         "checkpoint-500",
         {"global_step500/mp_rank_00_model_states.pt", "global_step500/bf16_zero_pp_rank_0_mp_rank_00_optim_states.pt"},
         std::nullopt},
        {"llava in the model's name, whatever the files", "LLaVA-1.5-7b", {"notes.txt"}, "llava"},
        {"llava needs a file somewhere", "llava-empty", {"sub/"}, std::nullopt},
        {"llava decides in a subfolder too", "my-llava", {"sub/config.json"}, "llava"},
        {"a noted bin gives way to a deeper decision",
         "run",
         {"pytorch_model-00001-of-00002.bin", "sub/model.safetensors"},
         "hf (safetensor/bin)"},
        {"a folder's own files come before its subfolders", "run", {"model.pt", "sub/adapter_config.json"}, "pt"},
        {"nothing that names a model", "docs", {"README.md", "config.json"}, std::nullopt},
        {"an empty folder", "empty", {}, std::nullopt},
    };
    // A fresh TempDir per case keeps files from one case out of the next.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir.path() / c.folder;
        make(folder, c.files);
        const auto found = recognise_model_format(folder, c.folder);
        // Reduces the result to its format string, so a missing result and a nullopt expectation
        // compare equal.
        EXPECT_EQ(found ? std::optional(found->format) : std::nullopt, c.format) << c.why;
    }
}

TEST(ConversionModelFormat, TheDecidingFileAndWhatIsNotWalked) {
    TempDir dir;
    const fs::path old = dir.path() / "old";
    make(old, {"README.md", "weights/llama.ggmlv3.q8_0.bin"});
    // The decided file is the full path of the matching file, here one level down in weights.
    EXPECT_EQ(recognise_model_format(old, "old")->file, old / "weights" / "llama.ggmlv3.q8_0.bin");

    // A linked folder is not entered (it may lead anywhere, or back up the tree).
    const fs::path linked = dir.path() / "linked";
    make(dir.path() / "elsewhere", {"model.safetensors"});
    make(linked, {});
    fs::create_directory_symlink(dir.path() / "elsewhere", linked / "weights");
    // The folder behind the link holds safetensors that would be found if the link were followed.
    EXPECT_FALSE(recognise_model_format(linked, "linked"));

    // A folder that does not exist yields no result instead of throwing.
    EXPECT_FALSE(recognise_model_format(dir.path() / "missing", "missing"));
}

TEST(ConversionModelFormat, ListKeepsModelFoldersOfTheChosenFormat) {
    TempDir dir;
    make(dir.path() / "llama", {"config.json", "model.safetensors"});
    make(dir.path() / "llama-lora", {"adapter_config.json", "adapter_model.safetensors"});
    make(dir.path() / "checkpoint-10", {"global_step10/mp_rank_00_model_states.pt"});
    make(dir.path() / "meta", {"consolidated.00.pth"});
    dir.write("loose.safetensors", "x");  // a file is no model folder

    // Listing order is not fixed, so entries are sorted by name; checkpoint-10 holds only a
    // model-state shard and is left out, leaving three entries, and only the lora entry has
    // is_lora set.
    auto all = list_model_formats(dir.path(), "all");
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.model_name < b.model_name; });
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::tie(all[0].model_name, all[0].format, all[0].is_lora),
              std::make_tuple(std::string("llama"), std::string("hf (safetensor/bin)"), false));
    EXPECT_EQ(std::tie(all[1].model_name, all[1].format, all[1].is_lora),
              std::make_tuple(std::string("llama-lora"), std::string("lora"), true));
    EXPECT_EQ(all[2].model_name, "meta");

    const auto loras = list_model_formats(dir.path(), "lora");
    ASSERT_EQ(loras.size(), 1u);
    EXPECT_EQ(loras[0].model_name, "llama-lora");
    EXPECT_TRUE(list_model_formats(dir.path(), "gguf").empty());
    EXPECT_TRUE(list_model_formats(dir.path(), "All").empty());  // only "all" means every format
}

TEST(ConversionModelFormat, ListOfAFolderThatIsNone) {
    TempDir dir;
    const auto file = dir.write("file.txt", "x");
    for (const auto& [folder, says] :
         {std::pair{dir.path() / "missing", std::string("does not exist")}, {file, "is not a folder"}}) {
        try {
            list_model_formats(folder, "all");
            ADD_FAILURE() << folder << " was listed";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(folder.string()), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace rigd::conversion
