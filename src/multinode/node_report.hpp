#pragma once
// This machine's answer to a discovery request, read fresh for every request.

#include "common/machine_paths.hpp"
#include "multinode/records.hpp"

namespace rigd::multinode {

// Blocks about a second (the CPU reading) plus the tool runs; throws when a reading fails.
NodeReport read_node_report(const MachinePaths& machine);

}  // namespace rigd::multinode
