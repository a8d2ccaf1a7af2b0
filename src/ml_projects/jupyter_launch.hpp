#pragma once
// Starting JupyterLab for a project folder on a free port with a fresh token, and opening its lab page in a browser.

#include <filesystem>
#include <string>

#include "ml_projects/module.hpp"

namespace rigd::ml_projects {

// The first TCP port of 8888..8998 that can be bound on all interfaces; throws "No available port found".
int get_free_port(int first = 8888, int last = 8998);

// 32 random bytes as hexadecimal, from the kernel's generator.
std::string new_access_token();

// On a thread of its own (the caller does not wait): after 1 s, starts JupyterLab for the folder in the environment
// (base when the environment does not exist), waits up to 30 s for its port, then opens the lab page in a browser.
// Failures are only printed.
void start_jupyter(MlProjectsModule& module, const std::filesystem::path& folder, int port,
                   const std::string& environment);

}  // namespace rigd::ml_projects
