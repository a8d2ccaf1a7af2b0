/*
 * Finds which network interface holds an address. It runs `nmcli device show`, cuts the output
 * into blocks at blank lines, and takes the device token from the first block that contains the
 * address as a whole dotted number. check_port wraps this with the tool run and turns every
 * failure into the unknown-port text.
 */
#include "multinode/interface_name.hpp"

#include <chrono>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "common/utf8.hpp"
#include "multinode/protocol.hpp"

namespace rigd::multinode {

namespace {

constexpr std::string_view kDeviceKey = "GENERAL.DEVICE:";

// Digits and dots make up an address, so if one of them touches a match, that match is part of a
// longer address.
bool is_address_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

bool holds_address(std::string_view block, std::string_view address) {
    // An empty address would match anywhere, so it matches nothing.
    if (address.empty()) return false;
    for (std::size_t at = block.find(address); at != std::string_view::npos; at = block.find(address, at + 1)) {
        const bool starts = at == 0 || !is_address_char(block[at - 1]);
        const std::size_t end = at + address.size();
        const bool ends = end == block.size() || !is_address_char(block[end]);
        if (starts && ends) return true;
    }
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The token after the device key and its white space, as `GENERAL\.DEVICE:\s+(\S+)` finds it.
std::optional<std::string> device_of(std::string_view block) {
    for (std::size_t at = block.find(kDeviceKey); at != std::string_view::npos;
         at = block.find(kDeviceKey, at + 1)) {
        std::size_t start = at + kDeviceKey.size();
        const std::size_t blanks_from = start;
        while (start < block.size() && is_blank(block[start])) ++start;
        // A key with no blank after it, or with only blanks up to the end, does not match, and the
        // next key is tried.
        if (start == blanks_from || start == block.size()) continue;
        std::size_t end = start;
        while (end < block.size() && !is_blank(block[end])) ++end;
        return std::string(block.substr(start, end - start));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> interface_from_device_listing(std::string_view listing, std::string_view address) {
    // Devices are separated by blank lines.
    std::size_t start = 0;
    while (start <= listing.size()) {
        std::size_t end = listing.find("\n\n", start);
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view block = listing.substr(start, end - start);
        if (holds_address(block, address)) return device_of(block);
        // After the last block, start passes the size and the loop ends; an empty listing is read
        // as one empty block.
        start = end + 2;
    }
    return std::nullopt;
}

std::string check_port(const std::string& address) {
    ProcessOptions options;
    options.argv = {"nmcli", "device", "show"};
    const auto [run, ec] = run_and_capture(options, std::chrono::seconds(10));
    std::string error;
    if (ec) {
        error = "cannot run nmcli: " + ec.message();
    } else if (run.status != 0 || run.timed_out) {
        error = "nmcli device show ended with status " + std::to_string(run.status);
    } else if (auto name = interface_from_device_listing(to_valid_utf8(run.out), address)) {
        return *name;
    } else {
        error = "no device listed with address " + address;
    }
    diag::print("Error during multinode check_port: " + error);
    return std::string(kUnknownPort);
}

}  // namespace rigd::multinode
