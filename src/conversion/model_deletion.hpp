#pragma once
// Removal of a model folder that the application names by its parent folder and the model's identifier.

#include <stdexcept>
#include <string>

namespace rigd::conversion {

// A model identifier whose last part names no folder of its own ("", "." or "..").
struct UnfitModelName : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Removes <model_path>/<last "/"-separated part of model_name> with everything in it and says so, or says that
// it does not exist. Throws UnfitModelName for a name (or an empty model_path) that would reach another folder,
// std::runtime_error when the path is no folder or cannot be removed.
std::string delete_model_folder(const std::string& model_path, const std::string& model_name);

}  // namespace rigd::conversion
