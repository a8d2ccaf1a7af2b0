/*
 * Runs one model download as a coroutine that writes text lines to the HTTP answer. run_download
 * checks the catalogue and the shared flags, then clears the folders, installs git-lfs and logs
 * into the hub on the worker pool. It then starts git clone and hands control to monitor, which
 * measures the clone folder each second until the running flag drops. DownloadModelStateManager's
 * flags are the shared state: downloading_running ends the monitor, and moving_running covers the
 * whole download until its files are moved. stop_download kills the clone through the git process
 * kept in the module, then waits for moving_running to clear.
 */
#include "downloads/hub_download.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "common/registries.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "downloads/catalogue.hpp"
#include "downloads/library_paths.hpp"
#include "downloads/sizes.hpp"
#include "json/json_text.hpp"
#include "runtime/runtime_environment.hpp"
#include "telemetry/rounding.hpp"

namespace rigd::downloads {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The default hub address, used when neither the settings nor a non-empty HF_ENDPOINT give one.
constexpr const char* kDefaultHub = "https://huggingface.co";
constexpr const char* kLicenceWarning =
    "(Warning) Your token may not have accepted the LICENSE AGREEMENT for the LLM model. Please verify whether the "
    "LICENSE AGREEMENT for the model has been accepted.";
// Sent when moving_running is already set, that is, while another download has not yet moved its
// files.
constexpr const char* kAlreadyRunning = "A download is already running: stop it before starting another";
// Each blocking tool run (git lfs install, the hub login) gets at most this long before
// run_and_capture reports a timeout.
constexpr std::chrono::seconds kToolTimeout{120};
// The token reaches git through this variable, read by the credential helper below; never through an argument.
constexpr const char* kTokenVariable = "RIGD_HUB_TOKEN";
// Answers git's credential requests (also git-lfs's) with the user "user" and the token as the password.
constexpr const char* kCredentialHelper =
    "!f() { echo username=user; printf 'password=%s\\n' \"$RIGD_HUB_TOKEN\"; }; f";

// The hub client's own login (with the token on standard input), which keeps the token for later loads by hub
// identifier and adds it to git's credentials. Prints the cause and exits 1 when the hub refuses it.
constexpr const char* kHubLogin = R"(
import sys
from huggingface_hub import login
try:
    login(token=sys.stdin.readline().strip(), add_to_git_credential=True)
except Exception as error:
    print(f"{type(error).__name__}: {error}")
    sys.exit(1)
)";

// Trims first, so a trailing newline does not make the last line empty. For example, "a\nb\n"
// gives "b", and blank or empty text gives "".
std::string last_line(const std::string& text) {
    const std::vector<std::string> all = lines(trimmed(text));
    return all.empty() ? "" : all.back();
}

// Returns the writer's result. A false result means the answer can no longer be written, and
// monitor treats that as the client being gone.
asio::awaitable<bool> send(http::BodyWriter& writer, const std::string& text) {
    const std::string line = text + "\n";
    co_return co_await writer.write(line);
}

// For example, send_error(w, "x") writes "Error: 500: x\n" as one line of the answer.
asio::awaitable<bool> send_error(http::BodyWriter& writer, const std::string& text) {
    const std::string line = "Error: 500: " + text;
    co_return co_await send(writer, line);
}

// Blocking. The failure's text, if any.
std::optional<std::string> run_tool(const ProcessOptions& options, const std::string& what, const std::string& input = {}) {
    // The input is fed to the tool's standard input. It is how the token reaches the login script
    // without appearing in argv.
    const auto [run, ec] = run_and_capture(options, kToolTimeout, input);
    if (ec) return what + " cannot start: " + ec.message();
    if (run.timed_out) return what + " took too long";
    // Standard output's last line is preferred, and the login script prints its error there;
    // standard error is used only when standard output is empty.
    if (run.status != 0) return what + " failed: " + last_line(run.out.empty() ? run.err : run.out);
    return std::nullopt;
}

// Blocking. The hub login's failure; none when it worked, and none (said on the diagnostics) when this machine has
// no hub client, since the clone itself needs none.
std::optional<std::string> hub_login(const Settings& settings, const std::string& token) {
    std::optional<runtime::RuntimeEnvironment> environment;
    try {
        // If activation throws, the login is skipped rather than failing the download, since the
        // clone authenticates through its own credential helper.
        environment = runtime::activate_validation_environment(settings);
    } catch (const std::exception& error) {
        diag::print(std::string("No hub client to log in with: ") + error.what());
        return std::nullopt;
    }
    std::error_code ec;
    // With an error code, a failure to check counts as "does not exist", and the login is skipped
    // the same way.
    if (!fs::exists(environment->python, ec)) {
        diag::print("No hub client to log in with: " + environment->python.string() + " does not exist");
        return std::nullopt;
    }
    ProcessOptions options;
    // The script travels in argv, but the token does not: it goes on stdin in the next line.
    options.argv = {environment->python.string(), "-c", kHubLogin};
    return run_tool(options, "The hub login", token + "\n");
}

void remove_tree(const fs::path& folder) {
    std::error_code ec;
    // remove_all on an absent folder is no error, so this is used to clear folders that may not
    // exist. Real errors are only printed, never thrown.
    fs::remove_all(folder, ec);
    if (ec) diag::print("Error removing " + folder.string() + ": " + ec.message());
}

// Blocking: every entry of the clone into the model's folder, then the emptied clone folder away.
void move_clone(const fs::path& clone, const fs::path& folder) {
    // Catches throws from create_directories, from directory_iterator on a missing clone folder,
    // and from the copy fallback. Each is printed, and the clone folder is still removed below.
    try {
        fs::create_directories(folder);
        for (const fs::directory_entry& entry : fs::directory_iterator(clone)) {
            const fs::path target = folder / entry.path().filename();
            std::error_code ec;
            // A rename within one file system is cheap and atomic. run_download has already
            // removed the model folder, so a target normally does not yet exist.
            fs::rename(entry.path(), target, ec);
            // A rename cannot cross file systems, for example when the temporary folder is on
            // another disk. That entry is copied recursively, keeping symbolic links as links, and
            // then deleted.
            if (ec == std::errc::cross_device_link) {
                fs::copy(entry.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                fs::remove_all(entry.path());
            } else if (ec) {
                diag::print("Error moving " + entry.path().string() + ": " + ec.message());
            }
        }
    } catch (const std::exception& error) {
        diag::print(std::string("Error moving the clone: ") + error.what());
    }
    // Runs after any outcome, so entries that did not move are deleted along with the clone
    // folder.
    remove_tree(clone);
}

// A failure's text with the token (should a tool ever repeat it) blanked out.
std::string without_token(std::string text, const std::string& token) {
    // Required, because find("") matches at every position and the loop would never end.
    if (token.empty()) return text;
    // Searching resumes at the replacement's position. For example, token "abc" turns "x abc y
    // abc" into "x *** y ***".
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) text.replace(at, token.size(), "***");
    return text;
}

// A no-op when no clone is recorded. run_download calls it twice, and the second call finds
// module.git already reset.
asio::awaitable<void> end_git(DownloadsModule& module) {
    // The local copy keeps the process object alive across the waits, even if module.git is
    // replaced meanwhile.
    const std::shared_ptr<ChildProcess> git = module.git;
    if (!git) co_return;
    if (!git->has_exited()) kill_proc_tree(git->pid(), true);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Polls for at most 500 × 10 ms = 5 s. A process that is still alive after that is forgotten
    // anyway.
    for (int i = 0; i < 500 && !git->has_exited(); ++i) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Resets only if no other download has stored a newer process in the meantime.
    if (module.git == git) module.git.reset();
}

// The last stall checkpoint: when it was taken and the percentage at that moment. A stall is no
// change from this percentage for the stall period.
struct Progress {
    std::chrono::steady_clock::time_point checkpoint_time;
    double checkpoint = 0.0;
};

// Once a second while the registry says running: the clone folder's share of the catalogue size.
asio::awaitable<void> monitor(DownloadContext& context, const fs::path& clone, std::uint64_t catalogue_bytes,
                              const std::shared_ptr<ChildProcess>& git, http::BodyWriter& writer,
                              std::chrono::steady_clock::time_point started) {
    // The first checkpoint is the download's start, taken before git lfs install and the login.
    // Their time therefore counts toward the first stall period.
    Progress progress{started, 0.0};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    // hub.stall is in milliseconds, and this gives seconds as a double; for example, 30000 ms
    // becomes 30.0.
    const double stall = std::chrono::duration<double>(context.hub.stall).count();
    while (DownloadModelStateManager::get_downloading_running()) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto now = std::chrono::steady_clock::now();
        // Seconds since the last checkpoint, not since the last tick. For example, 30.0123 s
        // becomes 30.01.
        const double interval = telemetry::round_decimals(std::chrono::duration<double>(now - progress.checkpoint_time).count(), 2);
        // Whether git has ended is read before the size, so the last measure holds all it wrote.
        const bool git_ended = git->has_exited();
        // Measuring the folder walks the disk, so it runs on the worker pool rather than the I/O
        // loop.
        const std::uint64_t size = co_await run_blocking(context.workers, [&clone] { return folder_size(clone); });
        // For example, 1,500,000,000 bytes against a catalogue_bytes of 3,036,120,000 gives
        // 49.4052… %, sent as 49.405.
        double percentage = telemetry::round_decimals(static_cast<double>(size) / static_cast<double>(catalogue_bytes) * 100, 3);
        // Reaching the catalogue size ends the loop after this tick's report. If git is still
        // running, end_git in run_download then kills it.
        if (percentage >= 100) {
            percentage = 100.0;
            DownloadModelStateManager::set_downloading_running(false);
        } else if (interval >= stall && percentage == progress.checkpoint) {
            // No growth at all since the start is reported as a licence or token problem.
            // Otherwise the timeout line carries the elapsed seconds and the last checkpoint's
            // percentage.
            const std::string text =
                percentage == 0.0 ? std::string(kLicenceWarning)
                                  : "Timeout: " + json::python_float_repr(interval) +
                                        "second, download process stopped. Last percentage: " +
                                        json::python_float_repr(progress.checkpoint);
            co_await send_error(writer, text);
            DownloadModelStateManager::set_downloading_running(false);
            co_return;
        }
        // A growing clone moves the checkpoint forward once per stall period, so any stall is
        // always measured from a recent value.
        if (interval >= stall) {
            progress = Progress{now, percentage};
            DownloadModelStateManager::set_last_download_percentage(percentage);
        }
        DownloadModelStateManager::set_download_percentage(percentage);
        // Each tick writes one line holding only the number, for example "49.405".
        const bool sent = co_await send(writer, json::python_float_repr(percentage));
        if (!sent) {
            DownloadModelStateManager::set_downloading_running(false);
            co_return;
        }
        // A clone that ended is complete (or failed) whatever the catalogue's estimate of its size.
        if (git_ended) {
            const int status = co_await git->wait();
            // Not reported after a stop: stop_download clears the running flag before it kills
            // git, so a killed clone's non-zero status stays silent here.
            if (status != 0 && DownloadModelStateManager::get_downloading_running()) {
                co_await send_error(writer, "Exception error: git clone ended with status " + std::to_string(status));
            }
            DownloadModelStateManager::set_downloading_running(false);
        }
    }
}

}  // namespace

// Reads the service config on each call; a missing key falls back to the given default.
HubSettings hub_settings(const Settings& settings) {
    const IniFile config = settings.load_service_config();
    const char* mirror = std::getenv("HF_ENDPOINT");
    // The config's git_endpoint wins. A non-empty HF_ENDPOINT is the default, and the built-in hub
    // address is used only when neither is set.
    std::string endpoint = config.get_or("model_hub", "git_endpoint", mirror != nullptr && *mirror ? mirror : kDefaultHub);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    long long stall = 30;
    try {
        // stoll reads a leading number, so "45s" gives 45. Text with no number, or one out of
        // range, throws and leaves 30.
        stall = std::stoll(config.get_or("model_hub", "download_stall_seconds", "30"));
    } catch (const std::exception&) {
        diag::warning("[model_hub] download_stall_seconds is no whole number: 30 is used");
    }
    // Zero or negative values become 1 s, so a stall check can never fire on every tick.
    return HubSettings{endpoint, std::chrono::seconds(std::max(1LL, stall))};
}

asio::awaitable<void> run_download(DownloadContext& context, const DownloadModelDTO& request, http::BodyWriter& writer) {
    const CatalogueModel* model = find_model(request.choose_model);
    if (model == nullptr) {
        co_await send_error(writer, "Exception error: " + request.choose_model + " is not a model of the catalogue");
        co_await send(writer, kFinished);
        co_return;
    }
    // Checked before any flag is set, so a refused request leaves the running download's state
    // untouched.
    if (DownloadModelStateManager::get_moving_running()) {
        co_await send_error(writer, kAlreadyRunning);
        co_await send(writer, kFinished);
        co_return;
    }
    // This is the time of the first stall checkpoint, handed to monitor.
    const auto started = std::chrono::steady_clock::now();
    DownloadModelStateManager::set_downloading_running(true);
    DownloadModelStateManager::set_download_time();
    DownloadModelStateManager::set_moving_running(true);
    DownloadModelStateManager::set_last_download_percentage(0);
    DownloadModelStateManager::set_download_percentage(0);
    // A fresh stop event per download. Setting it at the end tells stop_download and any other
    // holder that this download is over.
    DownloadModelStateManager::set_stop_downloading_event(make_stop_signal());

    const Settings& settings = context.settings;
    std::optional<std::string> unexpected;
    try {
        const std::string identifier = model->identifier;
        // value() throws on a size that size_to_bytes cannot read. That throw is caught below and
        // sent as an error line.
        const std::uint64_t catalogue_bytes = size_to_bytes(model->size).value();
        fs::path folder;
        fs::path clone;
        std::string status;
        co_await run_blocking(context.workers, [&] {
            folder = model_folder(settings, identifier);
            clone = temp_clone_folder(settings);
            status = model_status(folder, catalogue_bytes);
        });
        // A model that model_status judges complete is neither cleared nor cloned again.
        if (status == "Full") {
            co_await send(writer, "Model already exist------");
        } else {
            const std::string& token = request.HF_access_token;
            // Any earlier copy of the model and any leftover clone are deleted first, so each
            // clone starts into an empty folder.
            const std::optional<std::string> failure = co_await run_blocking(context.workers, [&] {
                remove_tree(folder);
                remove_tree(clone);
                fs::create_directories(clone);
                ProcessOptions lfs;
                lfs.argv = {"git", "lfs", "install"};
                // A failing git lfs install stops here, before the login runs.
                if (auto error = run_tool(lfs, "git lfs install")) return error;
                return hub_login(settings, token);
            });
            if (failure) {
                const std::string text = without_token(*failure, token);
                diag::print("Download of " + identifier + " failed: " + text);
                co_await send_error(writer, "Exception error: " + text);
            } else {
                ProcessOptions clone_options;
                // The empty credential.helper clears any helpers from git's configuration, so only
                // the helper that reads the token variable answers.
                clone_options.argv = {"git", "-c", "credential.helper=", "-c", std::string("credential.helper=") + kCredentialHelper,
                                      "clone", context.hub.git_endpoint + "/" + identifier, clone.string()};
                // GIT_TERMINAL_PROMPT=0 makes git fail rather than wait for typed credentials,
                // which no one could give.
                clone_options.env = {{kTokenVariable, token}, {"GIT_TERMINAL_PROMPT", "0"}};
                // Output is discarded, so a chatty clone cannot fill a pipe and block; progress
                // comes only from the folder's size.
                clone_options.output = ProcessOptions::Output::discard;
                const asio::any_io_executor executor = co_await asio::this_coro::executor;
                auto [git, ec] = ChildProcess::start(executor, clone_options);
                if (ec) throw std::runtime_error("git cannot start: " + ec.message());
                std::shared_ptr<ChildProcess> running(std::move(git));
                // Kept in the module so stop_download can kill it, and so end_git can tell whether
                // a newer process replaced it.
                context.module.git = running;
                co_await monitor(context, clone, catalogue_bytes, running, writer, started);
                // git must have ended before its files are moved; otherwise it could still be
                // writing into the clone folder.
                co_await end_git(context.module);
                // Runs after completion, stall and stop alike, so a partial clone still ends up in
                // the model folder.
                co_await run_blocking(context.workers, [&clone, &folder] { move_clone(clone, folder); });
            }
        }
    } catch (const std::exception& error) {
        // Catches failures such as an unreadable size or git not starting. The token is blanked
        // out before the text reaches the diagnostics or the client.
        unexpected = without_token(error.what(), request.HF_access_token);
    }
    if (unexpected) {
        diag::print("Download of " + request.choose_model + " failed: " + *unexpected);
        co_await send_error(writer, "Exception error: " + *unexpected);
    }
    // Covers exceptions thrown after git started, which skipped the end_git call inside the try
    // block.
    co_await end_git(context.module);
    DownloadModelStateManager::set_downloading_running(false);
    if (const StopSignalPtr signal = DownloadModelStateManager::get_stop_downloading_event()) signal->set();
    // Cleared last, after the files are moved. This releases stop_download's wait and allows the
    // next download.
    DownloadModelStateManager::set_moving_running(false);
    // Every path through this function ends with this line, including the early returns above.
    co_await send(writer, kFinished);
}

// Returns once the download has let go of its folders; with no download running, it returns at
// once.
asio::awaitable<void> stop_download(DownloadsModule& module) {
    if (const StopSignalPtr signal = DownloadModelStateManager::get_stop_downloading_event()) {
        // Only a running clone is killed. monitor then sees the flag false on its next tick.
        if (module.git && !module.git->has_exited()) kill_proc_tree(module.git->pid(), true);
        DownloadModelStateManager::set_downloading_running(false);
        signal->set();
    }
    // Set even without a stop event, so a monitor loop that is already running still ends.
    DownloadModelStateManager::set_downloading_running(false);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Polls every 100 ms until run_download clears moving_running after moving the files.
    while (DownloadModelStateManager::get_moving_running()) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace rigd::downloads
