#pragma once
// What the model library keeps for the life of the service: the git process of the download under way, which the
// stop request ends. Loop only.

#include <memory>

#include "common/child_process.hpp"

namespace rigd::downloads {

struct DownloadsModule {
    std::shared_ptr<ChildProcess> git;  // while a clone runs
};

}  // namespace rigd::downloads
