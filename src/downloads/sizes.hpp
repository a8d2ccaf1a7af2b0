#pragma once
// Sizes of the model library: the catalogue's size texts, the bytes a model folder holds, and what that makes the
// model's status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rigd::downloads {

// "3.03612GB" -> "3.04GB", "17.27816 GB" -> "17.28GB": the number (blanks allowed) with two decimals and the unit.
// Throws std::invalid_argument("Invalid input format. Expected format like '54.8112GB'.") otherwise.
std::string format_size(const std::string& size);

// The byte count of a size text in decimal units (KB, MB, GB, TB, any case, after trimming); none without a unit.
std::optional<std::uint64_t> size_to_bytes(const std::string& size);

// The sizes of all regular files under the folder, recursively, symbolic links not followed or counted; 0 for a
// missing folder. A file that vanishes meanwhile is skipped (and said). Blocking: worker threads only.
std::uint64_t folder_size(const std::filesystem::path& folder);

// "None" (no folder), "Full" (the folder's size, rounded to 10000 bytes with halves to even, at least `catalogue`)
// or "Missing".
std::string model_status(const std::filesystem::path& folder, std::uint64_t catalogue_bytes);

// Rounded to ten thousand bytes, halves to even.
std::uint64_t round_to_ten_thousand(std::uint64_t bytes);

}  // namespace rigd::downloads
