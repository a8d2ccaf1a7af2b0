#pragma once
// The lines of a production run's progress stream: one JSON object each, written as Python's json.dumps writes
// it (", " and ": ", non-ASCII escaped), ended by a line feed.

#include <boost/json/array.hpp>
#include <string>

namespace rigd::datasets {

inline constexpr const char* kProgressStreamType = "application/x-ndjson";

// {"Result": null, "percentage": p, "status_code": 200}
std::string progress_line(double percentage);
// {"Result": [records], "percentage": p, "status_code": 200}: the run's end, with the last progress line's value.
std::string final_line(const boost::json::array& records, double percentage);
// {"Result": [records so far], "error": text, "status_code": 500}
std::string error_line(const boost::json::array& records, const std::string& text);

}  // namespace rigd::datasets
