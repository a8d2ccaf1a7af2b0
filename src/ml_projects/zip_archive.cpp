/*
 * Reads ZIP archives from disk without loading them whole: the constructor finds the
 * end-of-directory record near the file's end and parses every central directory entry into
 * `entries_`. `extract` then reopens the file, jumps to an entry's local header and streams its
 * data out in chunks, stored or raw-deflated, checking size and CRC-32 at the end. Both methods
 * throw std::runtime_error on any malformed, truncated or unsupported input. The only state they
 * share is the file path and the entry list, which is fixed after construction.
 */
#include "ml_projects/zip_archive.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace rigd::ml_projects {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

// Reads a little-endian unsigned value of `width` bytes (2 or 4 here) at `at`, building it from
// the highest byte down; for example, bytes 0x01 0x02 give 0x0201. The bounds check comes first,
// so every record field read through it throws instead of reading past the buffer.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    if (at + width > bytes.size()) throw std::runtime_error("Bad ZIP archive: truncated record");
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Both readers rely on the byte count: a short read, including one past the end of the file,
// throws rather than leaving zero bytes in the result.
std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::size_t>(in.gcount()) != length) throw std::runtime_error("Bad ZIP archive: truncated file");
    return bytes;
}

}  // namespace

ZipArchive::ZipArchive(fs::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + file_.string());
    const std::uint64_t file_size = fs::file_size(file_);
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
    const std::string tail = read_at(in, file_size - tail_size, tail_size);
    std::size_t end = std::string::npos;
    // Scans backward from the last place a 22-byte end record can start, so the record nearest the
    // end wins when a comment happens to hold the signature too. A tail shorter than 22 bytes runs
    // no iterations and ends up as "not a zip file".
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
        if (le(tail, i, 4) == kEndOfDirectory) {
            end = i;
            break;
        }
    }
    if (end == std::string::npos) throw std::runtime_error("File is not a zip file");
    const std::uint32_t count = le(tail, end + 10, 2);
    const std::uint32_t directory_size = le(tail, end + 12, 4);
    const std::uint32_t directory_offset = le(tail, end + 16, 4);
    // These are the ZIP64 marker values of the entry count and directory offset; such archives
    // keep the real values elsewhere, so they are refused here.
    if (count == 0xffff || directory_offset == 0xffffffff) throw std::runtime_error("ZIP64 archives are not supported");
    // Widened to 64 bits so that offset plus size cannot wrap before it is compared with the file
    // size.
    if (std::uint64_t(directory_offset) + directory_size > file_size) throw std::runtime_error("Bad ZIP archive");
    const std::string directory = read_at(in, directory_offset, directory_size);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (le(directory, at, 4) != kDirectoryEntry) throw std::runtime_error("Bad ZIP archive: broken directory");
        Entry entry;
        const std::uint32_t flags = le(directory, at + 8, 2);
        if (flags & 1) throw std::runtime_error("Encrypted ZIP entries are not supported");
        entry.method = static_cast<std::uint16_t>(le(directory, at + 10, 2));
        entry.crc = le(directory, at + 16, 4);
        entry.compressed_size = le(directory, at + 20, 4);
        entry.size = le(directory, at + 24, 4);
        const std::uint32_t name_length = le(directory, at + 28, 2);
        const std::uint32_t extra_length = le(directory, at + 30, 2);
        const std::uint32_t comment_length = le(directory, at + 32, 2);
        // Sizes and offset come from the central directory; the local header is only consulted in
        // `extract`.
        entry.local_header_offset = le(directory, at + 42, 4);
        // The 46-byte fixed part is already bounds-checked by `le`; this check covers the name
        // that follows it.
        if (at + 46 + name_length > directory.size()) throw std::runtime_error("Bad ZIP archive: broken directory");
        entry.name = directory.substr(at + 46, name_length);
        entries_.push_back(std::move(entry));
        // Steps over the name, extra field and comment to the next entry; their lengths vary, so
        // entries are only reachable in sequence.
        at += 46 + name_length + extra_length + comment_length;
    }
}

void ZipArchive::extract(const Entry& entry, const fs::path& destination) const {
    // Only method 0 (stored) and method 8 (deflated) are handled.
    if (entry.method != 0 && entry.method != 8) {
        throw std::runtime_error("Unsupported compression method " + std::to_string(entry.method) + " in " + entry.name);
    }
    std::ifstream in(file_, std::ios::binary);
    const std::string header = read_at(in, entry.local_header_offset, 30);
    if (le(header, 0, 4) != kLocalHeader) throw std::runtime_error("Bad ZIP archive: broken entry " + entry.name);
    // The local header repeats the name and extra field with its own lengths, which can differ
    // from the directory's, so the data start is taken from the local header's lengths at offsets
    // 26 and 28.
    in.seekg(static_cast<std::streamoff>(entry.local_header_offset + 30 + le(header, 26, 2) + le(header, 28, 2)));

    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write " + destination.string());
    z_stream stream{};
    // Negative window bits make zlib read raw deflate data without a zlib header, which is how ZIP
    // stores it.
    if (entry.method == 8 && inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("zlib failed");
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t left = entry.compressed_size;
    std::uint64_t written = 0;
    std::string input(64 * 1024, '\0');
    std::string output(256 * 1024, '\0');
    // A stored entry has no stream end to wait for, so it counts as ended from the start and the
    // check after the loop passes.
    bool ended = entry.method == 0;
    // Every piece of output goes through here, so the running CRC and byte count always match what
    // was written.
    auto emit = [&](const char* data, std::size_t length) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
        out.write(data, static_cast<std::streamsize>(length));
        written += length;
    };
    try {
        while (left > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
            in.read(input.data(), static_cast<std::streamsize>(chunk));
            if (static_cast<std::size_t>(in.gcount()) != chunk) throw std::runtime_error("Bad ZIP archive: truncated " + entry.name);
            left -= chunk;
            if (entry.method == 0) {
                emit(input.data(), chunk);
                continue;
            }
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(chunk);
            // One input chunk can inflate to more than one output buffer, so inflate is called
            // until the chunk is used up or the stream reports its end; the output buffer is
            // reused on each pass.
            while (stream.avail_in > 0 && !ended) {
                stream.next_out = reinterpret_cast<Bytef*>(output.data());
                stream.avail_out = static_cast<uInt>(output.size());
                const int result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END) throw std::runtime_error("Bad deflate data in " + entry.name);
                emit(output.data(), output.size() - stream.avail_out);
                ended = result == Z_STREAM_END;
            }
        }
    } catch (...) {
        // Releases zlib's state before rethrowing, since the normal cleanup below is skipped on an
        // exception.
        if (entry.method == 8) inflateEnd(&stream);
        throw;
    }
    if (entry.method == 8) inflateEnd(&stream);
    // A deflate stream that never reached its end is only accepted when the entry is expected to
    // be empty.
    if (!ended && entry.size != 0) throw std::runtime_error("Bad ZIP archive: truncated " + entry.name);
    // Both the byte count and the CRC must match the directory's values.
    if (written != entry.size || crc != entry.crc) throw std::runtime_error("Bad CRC-32 for file " + entry.name);
    if (!out.flush()) throw std::runtime_error("Cannot write " + destination.string());
}

}  // namespace rigd::ml_projects
