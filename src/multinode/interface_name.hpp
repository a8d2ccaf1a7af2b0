#pragma once
// Which network interface carries an address, as NetworkManager lists the devices. Both the listener (for its
// own report) and the scanner use it.

#include <optional>
#include <string>
#include <string_view>

namespace rigd::multinode {

// The device of the first `nmcli device show` block in which `address` occurs as a whole address (so
// 10.0.0.1 is not found inside 10.0.0.12), taken from the block's "GENERAL.DEVICE:" line; nothing when no
// block holds it or that block has no device line.
std::optional<std::string> interface_from_device_listing(std::string_view listing, std::string_view address);

// The interface name for `address`, or "Unknow port" when nmcli fails or lists none (printed). Blocks for
// the tool run: not for the event loop.
std::string check_port(const std::string& address);

}  // namespace rigd::multinode
