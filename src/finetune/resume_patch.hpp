#pragma once
// Turning the script of an earlier run into the script that resumes it from a checkpoint, and clearing the
// checkpoint's random-state files. Free functions; the text function touches no file.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rigd::finetune {

// The earlier run's script cannot be resumed (it lacks the line the resume option belongs before).
struct ResumeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The earlier script with its checkpoint option set to `checkpoint` and its launch line replaced by
// `launch_line`. An existing `--resume_from_checkpoint <word>` becomes `--resume_from_checkpoint "<checkpoint>"`;
// without one, `--resume_from_checkpoint <checkpoint> \` and a line break go right before the first
// `--do_train \` that ends a line. Options are recognised only where a line begins (after its indentation), so
// text inside a quoted value never counts as one. Throws ResumeError when there is no `--do_train \` line.
std::string patch_resumed_script(std::string_view script, std::string_view checkpoint, std::string_view launch_line);

// Deletes the files of `checkpoint_folder` (not of its subfolders) whose names contain "rng_state" and end with
// ".pth". Throws std::filesystem::filesystem_error when the folder cannot be listed or a file not deleted.
void delete_rng_state_files(const std::filesystem::path& checkpoint_folder);

}  // namespace rigd::finetune
