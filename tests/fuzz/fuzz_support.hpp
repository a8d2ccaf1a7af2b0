#pragma once
// What the fuzz targets share: the entry point's declaration, a property check that ends the run the way a
// crash does (so libFuzzer keeps the input and a replay fails), and a scratch folder for code that reads files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace rigd::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property that holds for every input; a failure aborts with the property's text.
inline void check(bool holds, std::string_view property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(property.size()), property.data());
    std::abort();
}

// The text before the first `separator` (all of it when there is none); `rest` keeps what follows.
inline std::string_view take_until(std::string_view& rest, char separator) {
    const std::size_t at = rest.find(separator);
    const std::string_view head = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return head;
}

// A fresh folder under the temporary folder for the life of the process; removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = (std::filesystem::temp_directory_path() / "rigd-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) check(false, "a scratch folder can be made");
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative`, making the folders on the way; answers the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        check(out.good(), "a scratch file can be written");
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace rigd::fuzz
