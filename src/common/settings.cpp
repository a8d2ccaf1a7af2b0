/*
 * Works out where the service's files live from the executable's folder, environment variables and
 * the user database, and derives the well-known paths from that layout. discover picks a packaged
 * or development base and builds the Settings. It then reads the service settings file, whose path
 * depends on the fields just set, to fill the machine paths last. Settings files and the
 * LLaMA-Factory handoff file are read from disk again on each call rather than cached.
 */
#include "common/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace rigd {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Removes blanks at both ends, so the newline that usually ends the handoff file does not become
// part of the path.
std::string trim(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

std::string settings_environment_name() { return env("PYTHON_ENVIRONMENT").value_or("local"); }

fs::path resolve_home_directory() {
    // Under sudo, $HOME can be root's; the user named by $SUDO_USER is looked up instead, and an
    // unknown name falls through to $HOME.
    if (auto sudo_user = env("SUDO_USER")) {
        if (const passwd* entry = getpwnam(sudo_user->c_str())) return entry->pw_dir;
    }
    if (auto home = env("HOME")) return *home;
    // Used only when $HOME is unset; "/" is returned when even the user database has no entry for
    // this uid.
    if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir;
    return "/";
}

Settings::Settings(bool packaged, fs::path base_dir, fs::path home, MachinePaths machine,
                   std::string environment_name)
    : packaged_(packaged),
      base_dir_(std::move(base_dir)),
      home_(std::move(home)),
      machine_(std::move(machine)),
      environment_name_(std::move(environment_name)) {}

Settings Settings::discover(const fs::path& executable) {
    const fs::path exe_dir = executable.parent_path();
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as not packaged instead of
    // throwing.
    const bool packaged = fs::is_directory(exe_dir / "lib" / "source" / "config", ec);
    const fs::path base = packaged ? exe_dir : fs::path(env("RIGD_ROOT").value_or(RIGD_SOURCE_DIR));
    // The object is built first with empty MachinePaths because service_settings_file needs
    // packaged_, base_dir_ and environment_name_ to find the file that machine_ is read from.
    Settings settings(packaged, base, resolve_home_directory(), MachinePaths{}, settings_environment_name());
    settings.machine_ = MachinePaths::from_settings(settings.load_service_config());
    return settings;
}

fs::path Settings::service_settings_file() const {
    // With environment "local": <pkg>/config/local.ini when packaged, <root>/src/config/local.ini
    // otherwise.
    const fs::path file = environment_name_ + ".ini";
    return packaged_ ? base_dir_ / "config" / file : base_dir_ / "src" / "config" / file;
}

fs::path Settings::training_settings_file() const {
    // value() cannot throw here, since "default_config_path" is always in the table; the file is
    // lib/source/config/<environment>.ini.
    return load_finetune_path("default_config_path").value() / fs::path(environment_name_ + ".ini");
}

IniFile Settings::load_service_config() const { return IniFile::load(service_settings_file()); }

IniFile Settings::load_config() const { return IniFile::load(training_settings_file()); }

std::optional<std::string> Settings::load_finetune_path(std::string_view key) const {
    // With home /home/u, "default_checkpoint_path" gives /home/u/output/checkpoint; lib is
    // <pkg>/lib or <root>/src/lib.
    const fs::path lib = packaged_ ? base_dir_ / "lib" : base_dir_ / "src" / "lib";
    if (key == "default_log_dir") return (lib / "log").string();
    if (key == "default_config_path") return (lib / "source" / "config").string();
    if (key == "default_utility_path") return base_dir_.string();
    if (key == "lib_dir_path") return (packaged_ ? base_dir_ : base_dir_ / "src").string();
    if (key == "default_output_path") return (home_ / "output").string();
    if (key == "default_checkpoint_path") return (home_ / "output" / "checkpoint").string();
    if (key == "default_datasets_path") return (home_ / "data").string();
    if (key == "default_model_path") return (home_ / "model").string();
    if (key == "default_temp_model_path") return (home_ / "temp_model").string();
    if (key == "default_finetune_dir_path") return home_.string();
    if (key == "default_LLaMA_Factory_dir_path") return llama_factory_dir();
    // Returned with the tilde as written; conversion passes it through home_relative.
    if (key == "default_llama_cpp_dir_path") return "~/Utility_dont_remove/llama.cpp";
    return std::nullopt;
}

fs::path Settings::llama_factory_handoff_file() const {
    return machine_.tmp_root / "_LLaMA_temp" / "llama_factory_path.txt";
}

std::string Settings::llama_factory_dir() const {
    std::ifstream in(llama_factory_handoff_file(), std::ios::binary);
    // When there is no handoff file, the default checkout path is given, also with a literal
    // tilde.
    if (!in) return "~/LLaMA_Factory";
    return trim(std::string(std::istreambuf_iterator<char>(in), {}));
}

fs::path Settings::docs_assets_dir() const {
    const fs::path relative = fs::path("node_modules") / "swagger-ui-dist";
    std::error_code ec;
    // The same fallback to the build tree that console_dir uses.
    if (fs::is_directory(base_dir_ / relative, ec)) return base_dir_ / relative;
    return fs::path(RIGD_SOURCE_DIR) / relative;
}

}  // namespace rigd
