/*
 * Rewrites an earlier run's launch script so that it resumes from a checkpoint.
 * `patch_resumed_script` walks the script's line starts (after indentation) and copies it out
 * piece by piece. It replaces each resume option's word with the quoted checkpoint and each
 * `--deepspeed` line with `launch_line`. When no resume option was replaced, it inserts one before
 * the first bare `--do_train \` line, and throws when there is none. `delete_rng_state_files`
 * first collects the matching files of one folder, then removes them.
 */
#include "finetune/resume_patch.hpp"

#include <vector>

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResumeOption = "--resume_from_checkpoint ";
constexpr std::string_view kLaunchOption = "--deepspeed ";
// The backslash and newline belong to the match, so a `--do_train \` line ending in "\r\n" is not
// found.
constexpr std::string_view kDoTrainLine = "--do_train \\\n";

bool is_indent(char c) { return c == ' ' || c == '\t'; }

// Where each line's text begins after its indentation.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::size_t pos = 0;
    // `<=` keeps the position after a final newline: "a\n" yields starts {0, 2}, the second being
    // an empty last line.
    while (pos <= text.size()) {
        std::size_t first = pos;
        while (first < text.size() && is_indent(text[first])) ++first;
        starts.push_back(first);
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return starts;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
    const std::size_t end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end;
}

// The checkpoint word after the option: up to a blank, a line break or the line's continuation backslash.
std::size_t word_length(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    // The word also stops at "\r", so a Windows line ending is not taken as part of the checkpoint
    // path.
    while (end < text.size() && !is_indent(text[end]) && text[end] != '\n' && text[end] != '\r' && text[end] != '\\') {
        ++end;
    }
    return end - pos;
}

}  // namespace

std::string patch_resumed_script(std::string_view script, std::string_view checkpoint, std::string_view launch_line) {
    std::string quoted_option;
    // The replacement wraps the checkpoint in double quotes, so a path containing spaces stays one
    // word.
    quoted_option.append(kResumeOption).append("\"").append(checkpoint).append("\"");
    std::string out;
    // Only a capacity estimate; the output may grow past it when several lines are replaced.
    out.reserve(script.size() + quoted_option.size() + launch_line.size());
    bool had_resume_option = false;
    std::size_t copied = 0;
    for (const std::size_t start : line_starts(script)) {
        const std::string_view rest = script.substr(start);
        if (rest.starts_with(kResumeOption)) {
            const std::size_t word = word_length(script, start + kResumeOption.size());
            // An option with no word after it, like `--resume_from_checkpoint \`, is left as
            // written and does not count as having a resume option.
            if (word == 0) continue;
            out.append(script.substr(copied, start - copied)).append(quoted_option);
            // Copying resumes right after the old word, so the rest of the line, such as " \\\n",
            // is kept.
            copied = start + kResumeOption.size() + word;
            had_resume_option = true;
        } else if (rest.starts_with(kLaunchOption)) {
            out.append(script.substr(copied, start - copied)).append(launch_line);
            // The replacement stops before the newline, which is copied on later, so `launch_line`
            // needs no line break of its own.
            copied = line_end(script, start);
        }
    }
    out.append(script.substr(copied));
    if (had_resume_option) return out;

    // A bare `--do_train \` line of this script: the option goes in front of it, on a line of its own.
    for (const std::size_t start : line_starts(out)) {
        if (std::string_view(out).substr(start).starts_with(kDoTrainLine)) {
            std::string option;
            // Unlike the replacement above, the inserted checkpoint is not quoted.
            option.append(kResumeOption).append(checkpoint).append(" \\\n");
            // Inserted after the indentation, so "  --do_train \\\n" becomes "
            // --resume_from_checkpoint /c \\\n--do_train \\\n": the new line takes the old
            // indentation.
            out.insert(start, option);
            return out;
        }
    }
    throw ResumeError("The script of the run being resumed has no \"--do_train \\\" line to resume from");
}

void delete_rng_state_files(const fs::path& checkpoint_folder) {
    // Paths are collected first so no entry is removed while the directory is still being
    // iterated.
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(checkpoint_folder)) {
        const std::string name = entry.path().filename().string();
        // For example, "rng_state_0.pth" matches, while "rng_state.pth.bak" and any folder do not.
        if (name.find("rng_state") != std::string::npos && name.ends_with(".pth") && !entry.is_directory()) {
            doomed.push_back(entry.path());
        }
    }
    for (const auto& file : doomed) fs::remove(file);
}

}  // namespace rigd::finetune
