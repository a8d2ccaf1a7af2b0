#pragma once
// The system-information log: one snapshot of every telemetry record per call, one line per record of
// "name=value" pairs, written through the process log into app.log of the log folder (when the process log
// was configured earlier, the lines go where that configuration sends them). Snapshots block on the
// collectors; the repetition runs on timer threads of its own.

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>

#include "common/settings.hpp"

namespace rigd::telemetry {

// One record's fields as "name=value" pairs separated by blanks, in member order.
std::string record_log_line(const boost::json::value& record);

// Writes one snapshot. Errors of the collectors pass to the caller.
void logging_system_info(const Settings& settings);

// One snapshot now, then again 10 seconds after each one ends, on a thread of its own, until a snapshot
// fails. `settings` must outlive the repetition (it is the process-wide settings object).
void schedule_logging_system_info(const Settings& settings);

// The whole text of app.log in the log folder; throws when it cannot be read (for instance before any
// snapshot was written).
std::string read_system_info_log(const Settings& settings);

}  // namespace rigd::telemetry
