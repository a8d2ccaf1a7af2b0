/*
 * Builds the three kinds of progress-stream line as JSON objects: progress and final lines with
 * status 200, the error line with 500. Each is dumped in the Python-compatible text form and ended
 * by a line feed.
 */
#include "datasets/production_lines.hpp"

#include <boost/json.hpp>

#include "json/json_text.hpp"

namespace rigd::datasets {
namespace bj = boost::json;

namespace {

std::string line_of(const bj::object& object) { return json::dump(object, json::TextForm::python_default()) + "\n"; }

}  // namespace

std::string progress_line(double percentage) {
    return line_of({{"Result", nullptr}, {"percentage", percentage}, {"status_code", 200}});
}

std::string final_line(const bj::array& records, double percentage) {
    return line_of({{"Result", records}, {"percentage", percentage}, {"status_code", 200}});
}

std::string error_line(const bj::array& records, const std::string& text) {
    return line_of({{"Result", records}, {"error", text}, {"status_code", 500}});
}

}  // namespace rigd::datasets
