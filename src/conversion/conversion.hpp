#pragma once
// One model conversion from request to answer: the conda environment by GPU maker, the paths, the result
// folder, the format, the converter run to its end, and the result folder removed again when it failed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "common/settings.hpp"
#include "conversion/records.hpp"

namespace rigd::conversion {

struct ConversionOutcome {
    bool succeeded = false;
    std::string text;  // the success message, or the cause of the failure
};

// Disk work and the GPU reading run on `workers`; the converter is awaited on the calling coroutine's executor.
boost::asio::awaitable<ConversionOutcome> convert_model(const Settings& settings, boost::asio::thread_pool& workers,
                                                        const ModelConversionDTO& request);

// The name a model goes by in its result folder: the last "/"-separated part of its folder, blanks made "_".
std::string conversion_model_name(const std::string& input_folder);

}  // namespace rigd::conversion
