#pragma once
// Where the service finds its settings files, its own data files and the user's folders.
// A Settings value is built once at start-up and never changes; every read of a settings file goes to the
// disk anew, so it is safe to share by const reference across threads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/ini.hpp"
#include "common/machine_paths.hpp"

namespace rigd {

class Settings {
public:
    // Packaged mode when the executable's folder holds the package layout (lib/source/config); otherwise the
    // development tree at $RIGD_ROOT, falling back to the tree this binary was built from.
    static Settings discover(const std::filesystem::path& executable);

    // For tests: an explicit layout.
    Settings(bool packaged, std::filesystem::path base_dir, std::filesystem::path home, MachinePaths machine,
             std::string environment_name);

    bool packaged() const { return packaged_; }
    // <pkg> in packaged mode, <root> (the folder holding src/) in the development tree.
    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::string& environment_name() const { return environment_name_; }
    const std::filesystem::path& home() const { return home_; }
    const MachinePaths& machine() const { return machine_; }

    std::filesystem::path service_settings_file() const;
    std::filesystem::path training_settings_file() const;
    // Each call reads the file anew; a missing file reads as empty.
    IniFile load_service_config() const;
    IniFile load_config() const;

    // The well-known paths by key; absent for a key the table lacks. Creates nothing, expands no tilde.
    std::optional<std::string> load_finetune_path(std::string_view key) const;

    // The LLaMA-Factory checkout as the start-up published it, read anew at each call.
    std::string llama_factory_dir() const;
    std::filesystem::path llama_factory_handoff_file() const;

    // The documentation page's assets (swagger-ui-dist installed by setup).
    std::filesystem::path docs_assets_dir() const;

private:
    bool packaged_;
    std::filesystem::path base_dir_;
    std::filesystem::path home_;
    MachinePaths machine_;
    std::string environment_name_;
};

// $PYTHON_ENVIRONMENT, default "local".
std::string settings_environment_name();

// The invoking user's home when run under sudo ($SUDO_USER), else $HOME, else the user database's entry.
std::filesystem::path resolve_home_directory();

}  // namespace rigd
