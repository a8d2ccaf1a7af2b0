/*
 * Holds back only as much text as could still grow into a stop string, so the rest of each piece
 * goes out at once and nothing at or after the earliest stop string ever does.
 */
#include "openai/stop_sequences.hpp"

#include <algorithm>

namespace rigd::openai {

StopScanner::StopScanner(std::vector<std::string> stops) : stops_(std::move(stops)) {
    // Empty stops are dropped: they would match at position 0 of any text, and the prefix search
    // below needs each stop to be at least one character long.
    std::erase(stops_, std::string());
}

std::string StopScanner::feed(const std::string& piece) {
    if (stopped_) return "";
    held_ += piece;
    std::size_t first = std::string::npos;
    // The earliest match over all stops wins: with stops "ab" and "b", held "xab" is cut at 1 and
    // returns "x".
    for (const std::string& stop : stops_) first = std::min(first, held_.find(stop));
    if (first != std::string::npos) {
        stopped_ = true;
        std::string out = held_.substr(0, first);
        held_.clear();
        return out;
    }
    // Keep the longest tail that is the beginning of some stop string.
    std::size_t keep = 0;
    for (const std::string& stop : stops_) {
        // Only proper prefixes are tried, since a whole stop would already have been found above.
        // With stop "END", held "fooEN" keeps "EN" and returns "foo".
        for (std::size_t length = std::min(stop.size() - 1, held_.size()); length > keep; --length) {
            if (held_.compare(held_.size() - length, length, stop, 0, length) == 0) {
                keep = length;
                break;
            }
        }
    }
    std::string out = held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return out;
}

std::string StopScanner::finish() {
    // After a stop, held text is discarded rather than returned.
    std::string out = stopped_ ? "" : held_;
    held_.clear();
    return out;
}

}  // namespace rigd::openai
