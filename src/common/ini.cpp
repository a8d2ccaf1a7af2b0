#include "common/ini.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace rigd {

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";
// configparser's MAX_INTERPOLATION_DEPTH: references may nest this deep before a loop is assumed.
constexpr int kMaxInterpolationDepth = 10;
// Within that depth a value that names a key several times, whose value names the next several times, and so on,
// expands into billions of bytes or references from a few hundred bytes of file. configparser would run out of
// time or memory; a read past these bounds fails instead (real values are paths and names).
constexpr std::size_t kMaxExpandedBytes = 1 << 20;
constexpr std::size_t kMaxReferences = 100000;
// The ASCII characters Python's str.strip() and regex \s treat as blank.
constexpr std::string_view kBlank = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string section_label(std::string_view name) { return "[" + std::string(name) + "]"; }

std::string location(std::string_view origin, int line) {
    return std::string(origin) + ", line " + std::to_string(line);
}

// configparser matches headers with \[(.+)\] anchored only at the start, so the name runs to the last ']' and
// anything after it (often a note such as "[api]  # web server") is ignored.
std::optional<std::string_view> section_header(std::string_view line) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    return line.substr(1, close - 1);
}

// Python's int() in base 10: blanks around, an optional sign, digits with single underscores between them.
std::optional<long long> parse_python_int(std::string_view text, bool& out_of_range) {
    out_of_range = false;
    std::string_view s = trim(text);
    std::string digits;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') digits += '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] >= '0' && s[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        out_of_range = true;
        return std::nullopt;
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

IniFile IniFile::parse(std::string_view text, std::string origin) {
    IniFile ini(std::move(origin));
    ini.defaults_.name = kDefaultSection;
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());

    int line_number = 0;
    const auto error = [&](const std::string& problem) {
        return SettingsError(location(ini.origin_, line_number) + ": " + problem);
    };
    Section* section = nullptr;
    Entry* entry = nullptr;  // the value that an indented line would continue
    std::size_t indent_level = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Lines end at \n, \r\n or \r, as when Python reads a file in text mode.
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
        ++line_number;

        const std::string_view content = trim(line);
        // Comments are dropped without ending a multi-line value.
        if (content.starts_with('#') || content.starts_with(';')) continue;
        if (content.empty()) {
            // Kept inside a multi-line value; trailing ones are trimmed once the file is read.
            if (entry != nullptr) entry->value += '\n';
            continue;
        }
        const std::size_t indent = line.find_first_not_of(kBlank);
        if (entry != nullptr && indent > indent_level) {
            entry->value += '\n';
            entry->value += content;
            continue;
        }
        indent_level = indent;
        entry = nullptr;

        if (const auto name = section_header(content)) {
            if (*name == kDefaultSection) {
                // configparser lets [DEFAULT] reopen; a key repeated across the blocks is still a duplicate.
                section = &ini.defaults_;
                continue;
            }
            if (const auto it = ini.section_index_.find(*name); it != ini.section_index_.end()) {
                throw error("section " + section_label(*name) + " is already defined on line " +
                            std::to_string(ini.sections_[it->second].line));
            }
            ini.section_index_.emplace(std::string(*name), ini.sections_.size());
            section = &ini.sections_.emplace_back(Section{std::string(*name), line_number, {}, {}});
            continue;
        }
        if (section == nullptr) {
            throw error(in_quotes(content) + " comes before any [section] header");
        }
        const std::size_t delimiter = content.find_first_of("=:");
        if (delimiter == std::string_view::npos) {
            throw error("expected 'key = value' or a [section] header, found " + in_quotes(content));
        }
        std::string key = lower(trim(content.substr(0, delimiter)));
        if (key.empty()) throw error("missing key name before " + in_quotes(content.substr(delimiter, 1)));
        if (const auto it = section->index.find(key); it != section->index.end()) {
            throw error("key " + in_quotes(key) + " in section " + section_label(section->name) +
                        " is already set on line " + std::to_string(section->entries[it->second].line));
        }
        section->index.emplace(key, section->entries.size());
        entry = &section->entries.emplace_back(
            Entry{std::move(key), std::string(trim(content.substr(delimiter + 1))), line_number});
    }

    // configparser joins continuation lines and strips the end, which drops trailing blank lines.
    auto strip_values = [](Section& s) {
        for (Entry& e : s.entries) e.value.erase(e.value.find_last_not_of(kBlank) + 1);
    };
    strip_values(ini.defaults_);
    for (Section& s : ini.sections_) strip_values(s);
    return ini;
}

IniFile IniFile::load(const std::filesystem::path& file) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!stream) {
        if (errno == ENOENT) return IniFile(file.string());
        throw SettingsError("Cannot read settings file " + file.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[16384];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) text.append(buffer, count);
    // Reading a directory opens fine on Linux and fails here.
    if (std::ferror(stream.get())) {
        throw SettingsError("Cannot read settings file " + file.string() + ": " + std::strerror(errno));
    }
    return parse(text, file.string());
}

bool IniFile::has_section(std::string_view section) const { return section_index_.contains(section); }

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    for (const Section& s : sections_) names.push_back(s.name);
    return names;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    const Section* s = find_section(section);
    const Entry* e = s == nullptr ? nullptr : find_entry(*s, lower(key));
    if (e == nullptr) return std::nullopt;
    return interpolate(*s, *e);
}

std::string IniFile::get_or(std::string_view section, std::string_view key, std::string fallback) const {
    std::optional<std::string> value = get(section, key);
    return value ? std::move(*value) : std::move(fallback);
}

std::string IniFile::require(std::string_view section, std::string_view key) const {
    std::optional<std::string> value = get(section, key);
    if (!value) {
        throw SettingsError("Missing required setting " + in_quotes(key) + " in section " + section_label(section) +
                            " of " + origin_);
    }
    return std::move(*value);
}

std::optional<long long> IniFile::get_int(std::string_view section, std::string_view key) const {
    const Section* s = find_section(section);
    const Entry* e = s == nullptr ? nullptr : find_entry(*s, lower(key));
    if (e == nullptr) return std::nullopt;
    const std::string value = interpolate(*s, *e);
    bool out_of_range = false;
    if (const auto number = parse_python_int(value, out_of_range)) return number;
    throw SettingsError(location(origin_, e->line) + ": setting " + in_quotes(e->key) + " in section " +
                        section_label(section) + (out_of_range ? " is out of range: " : " must be an integer, found ") +
                        in_quotes(value));
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    const Section* s = find_section(section);
    if (s == nullptr) return {};
    std::vector<std::string> names;
    for (const Entry& e : s->entries) names.push_back(e.key);
    for (const Entry& e : defaults_.entries) {
        if (!s->index.contains(e.key)) names.push_back(e.key);
    }
    return names;
}

const IniFile::Section* IniFile::find_section(std::string_view name) const {
    if (name == kDefaultSection) return &defaults_;
    const auto it = section_index_.find(name);
    return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Entry* IniFile::find_entry(const Section& section, std::string_view lowered_key) const {
    if (const auto it = section.index.find(lowered_key); it != section.index.end()) {
        return &section.entries[it->second];
    }
    if (const auto it = defaults_.index.find(lowered_key); it != defaults_.index.end()) {
        return &defaults_.entries[it->second];
    }
    return nullptr;
}

std::string IniFile::interpolate(const Section& section, const Entry& entry) const {
    std::string out;
    std::size_t references = 0;
    expand(section, entry, entry.value, 1, references, out);
    return out;
}

// Mirrors configparser's BasicInterpolation: references resolve against the section being read (then
// [DEFAULT]), even when the value itself comes from [DEFAULT], and errors name the setting that was asked for.
void IniFile::expand(const Section& section, const Entry& entry, std::string_view raw, int depth,
                     std::size_t& references, std::string& out) const {
    const auto error = [&](const std::string& problem) {
        return SettingsError(location(origin_, entry.line) + ": cannot expand setting " + in_quotes(entry.key) +
                             " in section " + section_label(section.name) + ": " + problem);
    };
    if (depth > kMaxInterpolationDepth) {
        throw error("references nest deeper than " + std::to_string(kMaxInterpolationDepth) +
             " levels (does a value refer to itself?)");
    }
    while (!raw.empty()) {
        const std::size_t percent = raw.find('%');
        out += raw.substr(0, percent);
        if (percent == std::string_view::npos) return;
        raw.remove_prefix(percent);
        if (raw.starts_with("%%")) {
            out += '%';
            raw.remove_prefix(2);
        } else if (raw.starts_with("%(")) {
            const std::size_t close = raw.find(')');
            if (close == std::string_view::npos || close == 2 || raw.substr(close + 1, 1) != "s") {
                throw error("bad reference " + in_quotes(raw) + "; write %(name)s, or %% for a literal '%'");
            }
            const std::string name = lower(raw.substr(2, close - 2));
            raw.remove_prefix(close + 2);
            const Entry* target = find_entry(section, name);
            if (target == nullptr) throw error("it refers to " + in_quotes(name) + ", which is not set");
            if (++references > kMaxReferences) {
                throw error("its references expand more than " + std::to_string(kMaxReferences) + " times");
            }
            if (target->value.find('%') == std::string::npos) {
                out += target->value;
            } else {
                expand(section, entry, target->value, depth + 1, references, out);
            }
            if (out.size() > kMaxExpandedBytes) {
                throw error("it expands to more than " + std::to_string(kMaxExpandedBytes) + " bytes");
            }
        } else {
            throw error("'%' must be followed by '%' or '(', found " + in_quotes(raw) + "; write %% for a literal '%'");
        }
    }
}

}  // namespace rigd
