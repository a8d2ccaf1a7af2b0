#pragma once
// Installing (when its conda environment is missing) and starting the image annotation tool of a problem category,
// with the scripts of the file-list server. Blocking: worker threads only.

#include <string>

#include "ml_projects/module.hpp"
#include "ml_projects/problem_catalogue.hpp"

namespace rigd::ml_projects {

// Answers "<environment> environment found and started." or "<environment> installed and started."; throws on
// failure.
std::string check_or_install_label_env(MlProjectsModule& module, const AnnotationTool& tool);

}  // namespace rigd::ml_projects
