#pragma once
// Reading ZIP archives (stored and deflated entries, as zip tools and Python's zipfile write them; no ZIP64, no
// encryption). Entries are read from the file as they are unpacked, so an archive never has to fit in memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rigd::ml_projects {

class ZipArchive {
public:
    struct Entry {
        std::string name;  // as stored, '/'-separated; folders end with '/'
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t size = 0;
        std::uint64_t local_header_offset = 0;
    };

    // Reads the central directory; throws when the file is no readable ZIP archive.
    explicit ZipArchive(std::filesystem::path file);

    const std::vector<Entry>& entries() const { return entries_; }

    // Writes an entry's content to `destination` (replacing it), checking its CRC; throws on any failure.
    void extract(const Entry& entry, const std::filesystem::path& destination) const;

private:
    std::filesystem::path file_;
    std::vector<Entry> entries_;
};

}  // namespace rigd::ml_projects
