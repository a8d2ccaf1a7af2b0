#pragma once
// Reads a run's console as the launcher writes it into training.log: the bytes appended since the last read,
// handed on as whole lines. The launcher owns the file, so the console outlives the service; a restarted
// service goes on from the offset it had handed on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rigd::finetune {

class ConsoleFollower {
public:
    ConsoleFollower(std::filesystem::path file, std::uint64_t offset) : file_(std::move(file)), read_(offset) {}

    // The lines completed since the last call, each with its line feed and invalid UTF-8 replaced. A run of
    // more than a mebibyte without a line feed is handed on in pieces; with `final` an unfinished last line
    // is handed on as it stands.
    std::vector<std::string> read_lines(bool final = false);
    // The bytes handed on so far, from the start of the file.
    std::uint64_t offset() const { return read_ - pending_.size(); }

private:
    std::filesystem::path file_;
    std::uint64_t read_;
    std::string pending_;  // read, not yet a whole line
};

}  // namespace rigd::finetune
