#pragma once
// The "stop" strings of an OpenAI-compatible request: text is passed on as it comes, except a tail that could
// still become the start of a stop string, which waits for the next piece; at a stop string the answer ends
// before it.

#include <string>
#include <vector>

namespace rigd::openai {

class StopScanner {
public:
    explicit StopScanner(std::vector<std::string> stops);

    // The text that can go out now; `stopped()` tells whether a stop string was met (nothing after it goes out).
    std::string feed(const std::string& piece);
    // What was held back, once the generation ended without a stop string.
    std::string finish();
    bool stopped() const { return stopped_; }

private:
    std::vector<std::string> stops_;
    std::string held_;
    bool stopped_ = false;
};

}  // namespace rigd::openai
