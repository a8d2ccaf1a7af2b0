#pragma once
// Binding a project's notebooks to its Jupyter kernel. Blocking: worker threads only.

#include <filesystem>
#include <string>

namespace rigd::ml_projects {

// Sets metadata.kernelspec {display_name "Python (<kernel>)", language "python", name <kernel>} in every .ipynb file
// below the folder; throws on a notebook that is no JSON object.
void bind_notebooks(const std::filesystem::path& folder, const std::string& kernel_name);

}  // namespace rigd::ml_projects
