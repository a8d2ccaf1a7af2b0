/*
 * Implements the script writers on three small helpers: whole-file binary reads, truncating writes
 * checked after close, and adding execute bits. A fresh run writes the same text to two places. A
 * resumed run reads the earlier run's script two folders above the checkpoint and patches it
 * before any file is written.
 */
#include "finetune/script_files.hpp"

#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "finetune/resume_patch.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

// `what` only names the file in the message; a failure to open or a bad stream after the read both
// throw.
std::string read_file(const fs::path& file, const std::string& what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + what + " " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("Cannot read " + what + " " + file.string());
    return text;
}

void write_file(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checking after close() catches both a failed write and a failed flush.
    if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// chmod +x, without a shell.
void make_executable(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

// Keeps a lone "/", so "/r/output/checkpoint-5//" becomes "/r/output/checkpoint-5"; with the slash
// left on, parent_path would return the folder itself and the script would be looked for one level
// too low.
fs::path without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// localtime_r is used because it is reentrant. strftime returns the count it wrote, and the string
// takes exactly that many characters (19 for this format).
std::string run_time_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local));
}

void write_fresh_script(const fs::path& utility_folder, std::string_view pid_file_name, const fs::path& run_directory,
                        const std::string& script) {
    const fs::path utility_script = utility_folder / "run_training.sh";
    const fs::path run_script = run_directory / "run_training.sh";
    fs::create_directories(run_directory);
    // The pid file is emptied before the script is written.
    write_file(utility_folder / pid_file_name, "");
    write_file(utility_script, script);
    write_file(run_script, script);
    make_executable(utility_script);
    make_executable(run_script);
}

void write_resumed_script(const fs::path& utility_folder, std::string_view pid_file_name, const std::string& checkpoint,
                          const std::string& launch_line, bool delete_rng_states) {
    const fs::path folder = without_trailing_slashes(checkpoint);
    std::error_code ec;
    if (checkpoint.empty() || !fs::is_directory(folder, ec)) {
        throw std::runtime_error("The checkpoint folder to resume from does not exist: " + checkpoint);
    }
    // For "<run>/output/checkpoint-500" this reads "<run>/run_training.sh", the copy
    // write_fresh_script left in the run directory.
    const std::string earlier =
        read_file(folder.parent_path().parent_path() / "run_training.sh", "the script of the run being resumed");
    const std::string patched = patch_resumed_script(earlier, checkpoint, launch_line);
    const fs::path utility_script = utility_folder / "run_training.sh";
    write_file(utility_folder / pid_file_name, "");
    if (delete_rng_states) delete_rng_state_files(folder);
    // Only the utility copy is replaced; the run directory's script stays as first written, so
    // every later resume patches the original.
    write_file(utility_script, patched);
    make_executable(utility_script);
}

}  // namespace rigd::finetune
