#pragma once
// The start-up check that the validation environment's tensor library (torch) loads: a service whose model
// runtimes cannot work does not start. Importing torch takes seconds, so a passed check is remembered in a stamp
// in the environment naming the library's files as they were (path, size, modification time); a later start
// whose files still match only compares the stamp. An environment that is not there at all is not checked: the
// features that need it answer that it is missing.

#include <stdexcept>

#include "common/settings.hpp"

namespace rigd::runtime {

enum class TensorLibraryCheck { imported, remembered, no_environment };

struct TensorLibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Blocking (up to a few seconds when the import runs). Throws TensorLibraryError with the interpreter's own
// message when the library cannot be loaded.
TensorLibraryCheck check_tensor_library(const Settings& settings);

}  // namespace rigd::runtime
