#pragma once
// Creating a project, step by step, with each progress event handed to `emit` as it happens ("Step 1 - ...",
// "ENV_HASH|...", ..., then one of "SUCCESS|...", "ERROR|...", "CANCELLED|..."). Blocking for minutes (download,
// installer): run it on a thread of its own.

#include <functional>
#include <string>

#include "ml_projects/module.hpp"
#include "ml_projects/records.hpp"

namespace rigd::ml_projects {

void create_project(MlProjectsModule& module, const ProjectInfo& info, const std::function<void(std::string)>& emit);

}  // namespace rigd::ml_projects
