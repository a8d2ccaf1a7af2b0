/*
 * Fetches a file from an https address or a local path. Without unzip, the file is copied straight
 * to its destination and made executable. With unzip, it goes through a temporary archive that
 * unpack_flattened writes into the target folder. flattened_entry_path decides each entry's place
 * under the target, and parts_of supplies the '/'-split parts it tests. Every entry is checked
 * before any is written, and the temporary archive is removed whether unpacking succeeds or
 * throws.
 */
#include "ml_projects/fetch_file.hpp"

#include <stdexcept>
#include <vector>

#include "ml_projects/conda_commands.hpp"
#include "ml_projects/zip_archive.hpp"

namespace rigd::ml_projects {
namespace fs = std::filesystem;

namespace {

// This is mode 755: all rights for the owner, read and execute for group and others.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// Always yields at least one part: "" gives {""}, and "a//b/" gives {"a","","b",""}. The empty
// parts are dropped later by flattened_entry_path.
std::vector<std::string> parts_of(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : name) {
        if (c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

fs::path local_path(const std::string& source) {
    if (source == "~") return process_home();
    // Only a leading "~" alone or "~/" is expanded. For example, "~/models/x.zip" becomes
    // `<process home>/models/x.zip`, while "~user/x" is kept as written.
    if (source.rfind("~/", 0) == 0) return process_home() / source.substr(2);
    return source;
}

void download_to(const HttpsClient& client, const std::string& url, const fs::path& destination) {
    const int status = client.download(url, destination);
    // Any status outside 200–299 removes whatever partial file was written and then throws.
    if (status < 200 || status >= 300) {
        std::error_code ec;
        fs::remove(destination, ec);
        throw std::runtime_error("Download of " + url + " failed: status " + std::to_string(status));
    }
}

}  // namespace

// Worked through with top folder "pkg": "pkg/src/a.py" gives "src/a.py", "other/a.py" stays
// "other/a.py", "pkg/" gives an empty path (skipped), "pkg//b" gives "b", and "/etc/x" or
// "pkg/../x" give nothing (refused). A ".." anywhere refuses the entry, even when later parts
// would lead back inside.
std::optional<fs::path> flattened_entry_path(const std::string& name, const std::string& top_folder) {
    if (!name.empty() && name.back() == '/') return fs::path();
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::vector<std::string> parts = parts_of(name);
    if (!parts.empty() && parts.front() == top_folder) parts.erase(parts.begin());
    fs::path relative;
    for (const std::string& part : parts) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        relative /= part;
    }
    return relative;
}

void unpack_flattened(const fs::path& archive_file, const fs::path& target) {
    const ZipArchive archive(archive_file);
    if (archive.entries().empty()) return;
    // The top folder is the first part of the first entry's name, so only entries that begin with
    // that same part lose it.
    const std::string top_folder = parts_of(archive.entries().front().name).front();
    // Every entry is checked before the first is written, so a refused archive leaves nothing behind.
    std::vector<std::pair<const ZipArchive::Entry*, fs::path>> plan;
    for (const ZipArchive::Entry& entry : archive.entries()) {
        const std::optional<fs::path> relative = flattened_entry_path(entry.name, top_folder);
        if (!relative) throw std::runtime_error("Refused archive entry outside the target folder: " + entry.name);
        if (!relative->empty()) plan.emplace_back(&entry, *relative);
    }
    for (const auto& [entry, relative] : plan) {
        const fs::path destination = target / relative;
        fs::create_directories(destination.parent_path());
        // A link planted in the way would send the write elsewhere; a fresh file is written instead.
        std::error_code ec;
        // This overload of remove throws if the link cannot be removed, so extraction never goes
        // through it.
        if (fs::is_symlink(destination, ec)) fs::remove(destination);
        archive.extract(*entry, destination);
    }
}

void fetch_file(const HttpsClient& client, const std::string& source, const fs::path& destination, bool unzip,
                const std::optional<fs::path>& extract_to) {
    if (unzip && !extract_to) throw std::runtime_error("extract_to must be specified if unzip is True");
    // A plain http source is refused before any file is touched.
    if (has_scheme(source, "http")) throw std::runtime_error("Refused to fetch over plain http: " + source);
    const bool remote = has_scheme(source, "https");
    const fs::path local = remote ? fs::path() : local_path(source);
    // A missing local source throws before the destination or target folder is created.
    if (!remote && !fs::exists(local)) throw std::runtime_error("File not found at " + local.string());

    if (!unzip) {
        if (remote) {
            download_to(client, source, destination);
        } else {
            fs::copy_file(local, destination, fs::copy_options::overwrite_existing);
        }
        fs::permissions(destination, kExecutable);
        return;
    }
    // The archive is read from a temporary copy in the target folder, removed whatever happens.
    const fs::path temporary = *extract_to / "temp.zip";
    // The guard is declared before the folder is made or the archive is written, so any throw
    // after this point still removes the temporary archive.
    struct Remove {
        const fs::path& path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_temporary{temporary};
    fs::create_directories(*extract_to);
    if (remote) {
        download_to(client, source, temporary);
    } else {
        fs::copy_file(local, temporary, fs::copy_options::overwrite_existing);
    }
    // Unpacking into the same folder that holds temp.zip is possible because the archive lives
    // outside the top folder's entries, unless an entry is itself named temp.zip.
    unpack_flattened(temporary, *extract_to);
}

}  // namespace rigd::ml_projects
