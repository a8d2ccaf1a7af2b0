/*
 * Tests for Settings: how path keys map to folders in the development and packaged layouts, how
 * the hand-off file names the tool folder, how the home folder is resolved under sudo, and how
 * discover works out the layout, environment name and [machine] overrides from an executable path.
 * Some tests build Settings directly with a MachinePaths whose tmp_root is a scratch folder. The
 * DiscoverTest fixture instead pins RIGD_ROOT, SUDO_USER and HOME through ScopedEnv, so each test
 * sees a fixed environment that is restored when it ends.
 */
#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ini.hpp"
#include "common/machine_paths.hpp"
#include "test_support.hpp"

namespace rigd {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// One expected answer of load_finetune_path; nullopt means the key must give no path at all.
struct PathCase {
    std::string key;
    std::optional<std::string> expected;
};

// Uses EXPECT rather than ASSERT, so every case in a table is checked even after one fails.
void expect_paths(const Settings& settings, const std::vector<PathCase>& cases) {
    for (const auto& c : cases) {
        // Tags each failure with its key, so the failing row of a long table can be told apart.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(settings.load_finetune_path(c.key), c.expected);
    }
}

// The hand-off folder points at a scratch folder so the real machine's /tmp never leaks in.
MachinePaths scratch_machine(const TempDir& tmp) {
    // Every other member keeps its default; only the hand-off root is moved into the test's own
    // folder.
    MachinePaths machine;
    machine.tmp_root = tmp.path();
    return machine;
}

// Paths that depend on the home folder only, the same in both layouts.
std::vector<PathCase> home_paths() {
    // Compared as literal text, so the tilde entries must come back unexpanded.
    return {
        {"default_output_path", "/home/ada/output"},
        {"default_checkpoint_path", "/home/ada/output/checkpoint"},
        {"default_datasets_path", "/home/ada/data"},
        {"default_model_path", "/home/ada/model"},
        {"default_temp_model_path", "/home/ada/temp_model"},
        {"default_finetune_dir_path", "/home/ada"},
        {"default_LLaMA_Factory_dir_path", "~/LLaMA_Factory"},
        // Left for the shell of the tool that runs it to expand.
        {"default_llama_cpp_dir_path", "~/Utility_dont_remove/llama.cpp"},
    };
}

// Development layout (first argument false): log and config sit under base/src/lib and lib_dir is
// base/src, e.g. base /srv/rigd gives /srv/rigd/src/lib/log.
TEST(FinetunePaths, DevelopmentTree) {
    TempDir tmp;
    const Settings settings(false, "/srv/rigd", "/home/ada", scratch_machine(tmp), "local");
    expect_paths(settings, {
                               {"default_log_dir", "/srv/rigd/src/lib/log"},
                               {"default_config_path", "/srv/rigd/src/lib/source/config"},
                               {"default_utility_path", "/srv/rigd"},
                               {"lib_dir_path", "/srv/rigd/src"},
                           });
    expect_paths(settings, home_paths());
}

// Packaged layout (first argument true): the same keys drop the src level and lib_dir is the base
// folder itself, e.g. /opt/rigd/lib/log.
TEST(FinetunePaths, PackagedLayout) {
    TempDir tmp;
    const Settings settings(true, "/opt/rigd", "/home/ada", scratch_machine(tmp), "local");
    expect_paths(settings, {
                               {"default_log_dir", "/opt/rigd/lib/log"},
                               {"default_config_path", "/opt/rigd/lib/source/config"},
                               {"default_utility_path", "/opt/rigd"},
                               {"lib_dir_path", "/opt/rigd"},
                           });
    expect_paths(settings, home_paths());
}

// Keys match exactly: an unknown name, the empty key, upper case and a trailing blank all give no
// path.
TEST(FinetunePaths, UnknownKeyHasNoPath) {
    TempDir tmp;
    const Settings settings(false, "/srv/rigd", "/home/ada", scratch_machine(tmp), "local");
    expect_paths(settings, {{"default_nothing", std::nullopt},
                            {"", std::nullopt},
                            {"DEFAULT_LOG_DIR", std::nullopt},
                            {"default_log_dir ", std::nullopt}});
}

// Without the hand-off file the tool folder falls back to the home_paths default; once the file
// exists its first value wins.
TEST(LlamaFactoryHandoff, ReadsTheFileTheStartUpWrote) {
    TempDir tmp;
    const Settings settings(false, "/srv/rigd", "/home/ada", scratch_machine(tmp), "local");
    // The file sits under tmp_root, which the scratch MachinePaths points at the TempDir.
    EXPECT_EQ(settings.llama_factory_handoff_file(), tmp.path() / "_LLaMA_temp" / "llama_factory_path.txt");

    EXPECT_EQ(settings.llama_factory_dir(), "~/LLaMA_Factory");

    tmp.write("_LLaMA_temp/llama_factory_path.txt", "/opt/LLaMA-Factory\n");
    EXPECT_EQ(settings.llama_factory_dir(), "/opt/LLaMA-Factory");
    // load_finetune_path for this key agrees with llama_factory_dir, so both go through the
    // hand-off file.
    EXPECT_EQ(settings.load_finetune_path("default_LLaMA_Factory_dir_path"), "/opt/LLaMA-Factory");

    // Read anew at each call.
    tmp.write("_LLaMA_temp/llama_factory_path.txt", "  /data/factory\r\n\n");
    // The same Settings object sees the new text, which shows nothing is cached. The leading
    // blanks, CR/LF and extra blank line are trimmed away.
    EXPECT_EQ(settings.llama_factory_dir(), "/data/factory");
}

// Answers an empty string for an unknown user, so callers can guard with ASSERT_NE before
// comparing paths.
std::string home_of(const char* user) {
    const passwd* entry = ::getpwnam(user);
    return entry != nullptr ? entry->pw_dir : "";
}

TEST(HomeDirectory, InvokingUserUnderSudoWinsOverHome) {
    // Stops the test if the user database has no root entry, since the expected path would then be
    // empty.
    ASSERT_NE(home_of("root"), "");
    // HOME is set to a folder that differs from root's home, so the first block shows SUDO_USER
    // taking precedence.
    ScopedEnv home("HOME", "/home/somebody-else");
    {
        ScopedEnv sudo("SUDO_USER", "root");
        EXPECT_EQ(resolve_home_directory(), fs::path(home_of("root")));
    }
    {
        // A SUDO_USER that the user database does not know falls back to HOME instead of failing.
        ScopedEnv sudo("SUDO_USER", "no-such-user-rigd");
        EXPECT_EQ(resolve_home_directory(), fs::path("/home/somebody-else"));
    }
    {
        ScopedEnv sudo("SUDO_USER", std::nullopt);
        EXPECT_EQ(resolve_home_directory(), fs::path("/home/somebody-else"));
    }
}

// With SUDO_USER and HOME both unset, the expected home is the user-database entry of the real
// user id.
TEST(HomeDirectory, FallsBackToTheUserDatabase) {
    ScopedEnv sudo("SUDO_USER", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(resolve_home_directory(), fs::path(entry->pw_dir));
}

// A development tree or package in a scratch folder, discovered the way the service discovers itself.
class DiscoverTest : public ::testing::Test {
protected:
    // Declared first, so it exists before root_ reads its path. Members are destroyed in reverse,
    // so the variables are restored before the folder is removed.
    TempDir tree_;
    // The development-tree tests expect discover to report this folder as base_dir.
    ScopedEnv root_{"RIGD_ROOT", tree_.path().string()};
    // SUDO_USER is removed and HOME is fixed, so home() is the same on every machine.
    ScopedEnv sudo_{"SUDO_USER", std::nullopt};
    ScopedEnv home_{"HOME", "/home/ada"};
    // The development binary lives in a build folder that lacks the package layout.
    fs::path dev_executable_ = tree_.path() / "build" / "rigd";
};

// PYTHON_ENVIRONMENT is unset, so the name is expected to default to "local". Only the service
// file is written, yet the training file path is still computed.
TEST_F(DiscoverTest, DevelopmentTreeWithTheDefaultEnvironment) {
    ScopedEnv environment("PYTHON_ENVIRONMENT", std::nullopt);
    tree_.write("src/config/local.ini", "[api]\nport = 8080\n");
    const Settings settings = Settings::discover(dev_executable_);
    EXPECT_FALSE(settings.packaged());
    EXPECT_EQ(settings.environment_name(), "local");
    EXPECT_EQ(settings.base_dir(), tree_.path());
    EXPECT_EQ(settings.home(), fs::path("/home/ada"));
    EXPECT_EQ(settings.service_settings_file(), tree_.path() / "src" / "config" / "local.ini");
    EXPECT_EQ(settings.training_settings_file(), tree_.path() / "src" / "lib" / "source" / "config" / "local.ini");
    // load_service_config reads the file that service_settings_file names.
    EXPECT_EQ(settings.load_service_config().get("api", "port"), "8080");
    // No [machine] section: the standard locations.
    EXPECT_EQ(settings.machine().tmp_root, fs::path("/tmp"));
    EXPECT_EQ(settings.machine().conda_root, fs::path("/opt/miniconda3"));
}

// The local files hold different values (1 against 2), so reading the wrong file in either folder
// would show up.
TEST_F(DiscoverTest, EnvironmentNameSelectsBothSettingsFiles) {
    ScopedEnv environment("PYTHON_ENVIRONMENT", "prod");
    tree_.write("src/config/local.ini", "[api]\nport = 1\n");
    tree_.write("src/config/prod.ini", "[api]\nport = 2\n");
    tree_.write("src/lib/source/config/local.ini", "[train]\nepochs = 1\n");
    tree_.write("src/lib/source/config/prod.ini", "[train]\nepochs = 2\n");
    const Settings settings = Settings::discover(dev_executable_);
    EXPECT_EQ(settings.environment_name(), "prod");
    EXPECT_EQ(settings.service_settings_file(), tree_.path() / "src" / "config" / "prod.ini");
    EXPECT_EQ(settings.training_settings_file(), tree_.path() / "src" / "lib" / "source" / "config" / "prod.ini");
    EXPECT_EQ(settings.load_service_config().get("api", "port"), "2");
    EXPECT_EQ(settings.load_config().get("train", "epochs"), "2");
}

// The package folder has config/ and lib/ beside the executable. The test expects packaged() and
// base_dir to come from there, even though the fixture's RIGD_ROOT still names tree_.
TEST_F(DiscoverTest, PackagedLayoutNextToTheExecutable) {
    ScopedEnv environment("PYTHON_ENVIRONMENT", "prod");
    TempDir package;
    package.write("lib/source/config/prod.ini", "[train]\nepochs = 3\n");
    package.write("config/prod.ini", "[api]\nport = 3\n[machine]\nconda_root = /usr/local/miniconda3\n");
    const Settings settings = Settings::discover(package.path() / "rigd");
    EXPECT_TRUE(settings.packaged());
    EXPECT_EQ(settings.base_dir(), package.path());
    EXPECT_EQ(settings.service_settings_file(), package.path() / "config" / "prod.ini");
    EXPECT_EQ(settings.training_settings_file(), package.path() / "lib" / "source" / "config" / "prod.ini");
    EXPECT_EQ(settings.load_config().get("train", "epochs"), "3");
    // The [machine] section in the service settings file overrides conda_root.
    EXPECT_EQ(settings.machine().conda_root, fs::path("/usr/local/miniconda3"));
}

// Moving tmp_root also moves the hand-off file, so the tool folder comes from handoff. The
// unlisted sys_root keeps its /sys default.
TEST_F(DiscoverTest, MachineSectionOverridesPaths) {
    ScopedEnv environment("PYTHON_ENVIRONMENT", "prod");
    TempDir handoff;
    tree_.write("src/config/prod.ini",
                "[api]\nport = 2\n[machine]\ntmp_root = " + handoff.path().string() + "\nproc_root = /fake/proc\n");
    handoff.write("_LLaMA_temp/llama_factory_path.txt", "/from/fixture\n");
    const Settings settings = Settings::discover(dev_executable_);
    EXPECT_EQ(settings.machine().tmp_root, handoff.path());
    EXPECT_EQ(settings.machine().proc_root, fs::path("/fake/proc"));
    EXPECT_EQ(settings.machine().sys_root, fs::path("/sys"));
    EXPECT_EQ(settings.llama_factory_dir(), "/from/fixture");
}

// A misspelt [machine] key must throw SettingsError with the key in its message. Returning
// normally fails the test.
TEST_F(DiscoverTest, UnknownMachineKeyIsAnError) {
    ScopedEnv environment("PYTHON_ENVIRONMENT", "prod");
    tree_.write("src/config/prod.ini", "[machine]\ntmp_rot = /typo\n");
    try {
        Settings::discover(dev_executable_);
        FAIL() << "a misspelt machine path was accepted";
    } catch (const SettingsError& error) {
        EXPECT_NE(std::string(error.what()).find("tmp_rot"), std::string::npos) << error.what();
    }
}

// Each table key overrides the member of the same name, and only that one.
TEST(MachinePathsTable, EveryKeyOverridesItsOwnPath) {
    using Member = fs::path MachinePaths::*;
    // Member pointers paired with key names. The order must match keys() exactly, because the two
    // are compared as whole vectors.
    const std::vector<std::pair<std::string, Member>> members = {
        {"tmp_root", &MachinePaths::tmp_root},
        {"proc_root", &MachinePaths::proc_root},
        {"sys_root", &MachinePaths::sys_root},
        {"dev_root", &MachinePaths::dev_root},
        {"proc_version", &MachinePaths::proc_version},
        {"os_release", &MachinePaths::os_release},
        {"conda_root", &MachinePaths::conda_root},
        {"cuda_prefix", &MachinePaths::cuda_prefix},
        {"rocm_prefix", &MachinePaths::rocm_prefix},
        {"rocm_smi", &MachinePaths::rocm_smi},
        {"wsl_exe", &MachinePaths::wsl_exe},
        {"wsl_mount_root", &MachinePaths::wsl_mount_root},
        {"md_dir", &MachinePaths::md_dir},
        {"scratch_mount", &MachinePaths::scratch_mount},
        {"web_ui_dir", &MachinePaths::web_ui_dir},
        {"python_include_dir", &MachinePaths::python_include_dir},
    };
    std::vector<std::string> names;
    for (const auto& [name, member] : members) names.push_back(name);
    const auto keys = MachinePaths::keys();
    // Checks both the count and the order of the accepted keys.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), names);

    // Default-constructed values, the reference for every member that a one-key section leaves
    // alone.
    const MachinePaths defaults;
    for (const auto& [name, overridden] : members) {
        SCOPED_TRACE(name);
        // Parses a one-key [machine] section per member and checks that only that member changes.
        // For example, "sys_root" sets sys_root to /fixture/sys_root, and the other fifteen
        // members still equal their defaults.
        const MachinePaths paths =
            MachinePaths::from_settings(IniFile::parse("[machine]\n" + name + " = /fixture/" + name + "\n"));
        for (const auto& [other_name, other] : members) {
            EXPECT_EQ(paths.*other, other == overridden ? fs::path("/fixture/" + name) : defaults.*other) << other_name;
        }
    }
}

}  // namespace
}  // namespace rigd
