#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigd {

// A settings file that cannot be read, is malformed, or lacks a value; the message names the file and line, or the
// section and key.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An INI settings file, read with the meaning Python's configparser.ConfigParser gives it (default options, basic
// %(key)s interpolation) so that files edited by users and the desktop application read the same here. An IniFile
// never changes after parse() or load() returns, so any number of threads may read it at once.
class IniFile {
public:
    // Throws SettingsError naming `origin` and the line for any malformed line or duplicate section or key.
    static IniFile parse(std::string_view text, std::string origin = "<text>");
    // A missing file reads as an empty configuration; a file that exists but cannot be read throws.
    static IniFile load(const std::filesystem::path& file);

    // As in configparser, [DEFAULT] is not a section of its own: it supplies keys to every section that exists.
    bool has_section(std::string_view section) const;
    std::vector<std::string> sections() const;  // in file order

    // Keys are case-insensitive. Values are interpolated on every read, so a bad %(key)s reference throws here
    // rather than at load. A section that does not exist has no keys, [DEFAULT] ones included.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    std::string get_or(std::string_view section, std::string_view key, std::string fallback) const;
    std::string require(std::string_view section, std::string_view key) const;
    // Accepts what Python's int() accepts in base 10; throws if the value is present but not such an integer.
    std::optional<long long> get_int(std::string_view section, std::string_view key) const;
    // The section's own keys in file order, then the [DEFAULT] keys it does not override.
    std::vector<std::string> keys(std::string_view section) const;

    const std::string& origin() const { return origin_; }

private:
    struct Entry {
        std::string key;  // lower-cased
        std::string value;  // raw, before interpolation
        int line;
    };
    struct Section {
        std::string name;
        int line = 0;
        std::vector<Entry> entries;  // file order
        std::map<std::string, std::size_t, std::less<>> index;  // key -> position in entries
    };

    explicit IniFile(std::string origin) : origin_(std::move(origin)) {}

    const Section* find_section(std::string_view name) const;
    const Entry* find_entry(const Section& section, std::string_view lowered_key) const;
    std::string interpolate(const Section& section, const Entry& entry) const;
    void expand(const Section& section, const Entry& entry, std::string_view raw, int depth, std::size_t& references,
                std::string& out) const;

    std::string origin_;
    Section defaults_;
    std::vector<Section> sections_;  // file order
    std::map<std::string, std::size_t, std::less<>> section_index_;
};

}  // namespace rigd
