/*
 * Checks delete_model_folder, which takes the part of a model identifier after its last slash,
 * removes the folder of that name under the models folder and returns a message saying what
 * happened. Names that are empty, made of dots, or end in a slash throw UnfitModelName, and so
 * does an empty models folder. A plain file, or a link to a folder, throws runtime_error and
 * leaves the target untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "conversion/model_deletion.hpp"
#include "test_support.hpp"

namespace rigd::conversion {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ConversionModelDeletion, RemovesTheFolderNamedByTheIdentifiersLastPart) {
    TempDir dir;
    dir.write("models/Llama-3.2-1B/weights/model.safetensors", "x");
    dir.write("models/keep/config.json", "x");
    const std::string models = (dir.path() / "models").string();

    EXPECT_EQ(delete_model_folder(models, "meta-llama/Llama-3.2-1B"),
              "Folder '" + models + "/Llama-3.2-1B' and all its contents have been deleted.");
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "Llama-3.2-1B"));
    EXPECT_TRUE(fs::exists(dir.path() / "models" / "keep" / "config.json"));
    // A second call finds nothing and reports that as a message rather than throwing.
    EXPECT_EQ(delete_model_folder(models, "Llama-3.2-1B"), "Folder '" + models + "/Llama-3.2-1B' does not exist.");
}

TEST(ConversionModelDeletion, NamesThatReachAnotherFolderAreRefused) {
    TempDir dir;
    dir.write("models/m/config.json", "x");
    const std::string models = (dir.path() / "models").string();
    // "org/" has an empty last part and "org/.." a parent one, so both are refused like the bare
    // dots.
    for (const std::string name : {"", ".", "..", "org/", "org/..", "../.."}) {
        EXPECT_THROW(delete_model_folder(models, name), UnfitModelName) << name;
    }
    EXPECT_THROW(delete_model_folder("", "m"), UnfitModelName);
    EXPECT_TRUE(fs::exists(dir.path() / "models" / "m" / "config.json"));
}

TEST(ConversionModelDeletion, OnlyARealFolderGoes) {
    TempDir dir;
    dir.write("models/notes.txt", "x");
    dir.write("elsewhere/model.safetensors", "x");
    // The link sits inside models but points outside it; refusing it must leave the file in
    // elsewhere intact.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "models" / "linked");
    const std::string models = (dir.path() / "models").string();
    EXPECT_THROW(delete_model_folder(models, "notes.txt"), std::runtime_error);
    EXPECT_THROW(delete_model_folder(models, "linked"), std::runtime_error);
    EXPECT_TRUE(fs::exists(dir.path() / "models" / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "model.safetensors"));
}

}  // namespace
}  // namespace rigd::conversion
