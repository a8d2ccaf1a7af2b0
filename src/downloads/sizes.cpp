/*
 * Parses the catalogue's size texts and measures model folders on disk; model_status combines the
 * two. read_number accepts only a whole trimmed decimal, and format_size and size_to_bytes strip a
 * two-letter unit before calling it. folder_size opens the folder, and walk descends through
 * directory descriptors opened with O_NOFOLLOW, adding up the sizes of regular files. model_status
 * rounds the measured total to ten thousand bytes before comparing it with the catalogue's byte
 * count.
 */
#include "downloads/sizes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/text.hpp"

namespace rigd::downloads {
namespace fs = std::filesystem;

namespace {


// The text is trimmed first, so "17.27816 " (left by stripping "GB" from "17.27816 GB") parses as
// 17.27816. The end check rejects trailing text such as "1.5x", and from_chars refuses a leading
// '+'.
std::optional<double> read_number(const std::string& text) {
    const std::string number = trimmed(text);
    if (number.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The regular files below an open folder (which this closes). Folders are entered through their descriptors, so a
// folder replaced meanwhile by a link is never followed.
std::uint64_t walk(int folder_fd, const std::string& shown) {
    // When fdopendir succeeds the DIR owns the descriptor and closedir closes it. When it fails
    // the descriptor is closed here, and the folder counts as 0.
    DIR* folder = ::fdopendir(folder_fd);
    if (folder == nullptr) {
        ::close(folder_fd);
        return 0;
    }
    std::uint64_t total = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
            // O_NOFOLLOW makes the open fail if the entry became a link after the listing, so it
            // is skipped rather than entered.
            const int child = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) total += walk(child, shown);
            continue;
        }
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW means a link whose type the listing did not give is seen as a link
        // and is not counted. Only ENOENT is reported; other stat failures are skipped silently.
        if (::fstatat(::dirfd(folder), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) diag::print(std::string("A file vanished while ") + shown + " was measured: " + name);
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            total += static_cast<std::uint64_t>(info.st_size);
        } else if (S_ISDIR(info.st_mode)) {  // a file system that does not tell the type in the listing
            const int child = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) total += walk(child, shown);
        }
    }
    ::closedir(folder);
    return total;
}

}  // namespace

std::string format_size(const std::string& size) {
    // The unit is simply the last two characters, and they are not checked. "3.03612GB" becomes
    // "3.03612", which is printed as "3.04" and then joined with "GB". A text of fewer than two
    // characters throws.
    const std::optional<double> number = size.size() >= 2 ? read_number(size.substr(0, size.size() - 2)) : std::nullopt;
    if (!number) throw std::invalid_argument("Invalid input format. Expected format like '54.8112GB'.");
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.2f", *number);
    return std::string(text.data()) + size.substr(size.size() - 2);
}

std::optional<std::uint64_t> size_to_bytes(const std::string& size) {
    std::string text = trimmed(size);
    // Upper-casing lets "gb" or "Gb" match. Unit letters that are separated from the number by
    // blanks still work, because read_number trims.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    static const std::array<std::pair<const char*, double>, 4> units = {
        {{"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}}};
    for (const auto& [unit, factor] : units) {
        if (text.size() >= 2 && text.ends_with(unit)) {
            const std::optional<double> number = read_number(text.substr(0, text.size() - 2));
            if (!number) return std::nullopt;
            // The product is truncated toward zero: "1.5KB" gives 1500, and "3.03612GB" gives
            // 3036120000.
            return static_cast<std::uint64_t>(*number * factor);
        }
    }
    // A bare number such as "12345" has no unit and yields nothing.
    return std::nullopt;
}

std::uint64_t folder_size(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that is missing or cannot be opened measures 0.
    if (fd < 0) return 0;
    return walk(fd, folder.string());
}

std::uint64_t round_to_ten_thousand(std::uint64_t bytes) {
    std::uint64_t quotient = bytes / 10000;
    const std::uint64_t rest = bytes % 10000;
    // Halves go to the even multiple. 15000 (quotient 1, rest 5000) becomes 20000, 25000 (quotient
    // 2) becomes 20000, and 12345 becomes 10000.
    if (rest > 5000 || (rest == 5000 && quotient % 2 == 1)) ++quotient;
    return quotient * 10000;
}

std::string model_status(const fs::path& folder, std::uint64_t catalogue_bytes) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return "None";
    // If the catalogue says 3036120000 bytes, a folder of 3036115001 bytes rounds to 3036120000
    // and counts as "Full". At 3036114999 bytes it rounds down to 3036110000 and counts as
    // "Missing".
    return round_to_ten_thousand(folder_size(folder)) >= catalogue_bytes ? "Full" : "Missing";
}

}  // namespace rigd::downloads
