/*
 * Feeds text piece by piece through StopScanner and checks that the pieces joined with finish()
 * give the text up to the earliest stop string, and that stopped() reports whether one was met.
 * feed() may hold back a tail that could still begin a stop string and give it back once it can no
 * longer match; finish() hands over what is still held.
 */
#include <gtest/gtest.h>

#include "openai/stop_sequences.hpp"

namespace rigd::openai {
namespace {

TEST(OpenAiStop, TextBeforeTheFirstStopStringAcrossPieces) {
    // One scenario: the stop strings, the pieces fed in order, the joined output and whether a
    // stop was met.
    struct Case {
        std::vector<std::string> stops;
        std::vector<std::string> pieces;
        std::string out;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {{}, {"Hello", " world"}, "Hello world", false},
        {{"END"}, {"abc", "EN", "D tail"}, "abc", true},           // split over pieces
        {{"END"}, {"abc", "EN", "Xdef"}, "abcENXdef", false},       // a held tail that did not become one
        {{"\n\n", "###"}, {"one\n", "\ntwo"}, "one", true},
        {{"b", "abc"}, {"xab"}, "xa", true},                        // the earliest in the text wins
        {{"é"}, {"caf", "é!"}, "caf", true},                        // multi-byte stop
        {{""}, {"empty stops are ignored"}, "empty stops are ignored", false},
    };
    for (const auto& c : cases) {
        StopScanner scanner(c.stops);
        std::string out;
        // Output is what every feed returns, plus what finish releases at the end.
        for (const auto& piece : c.pieces) out += scanner.feed(piece);
        out += scanner.finish();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(scanner.stopped(), c.stopped) << c.out;
    }
}

TEST(OpenAiStop, NothingIsHeldLongerThanAStopStringCouldNeed) {
    StopScanner scanner({"STOP"});
    EXPECT_EQ(scanner.feed("abcST"), "abc");  // "ST" may begin "STOP"
    // "STx" can no longer begin "STOP", so the held "ST" comes back together with the new text.
    EXPECT_EQ(scanner.feed("x"), "STx");
    EXPECT_EQ(scanner.feed("STO"), "");
    // The stop is found across the two pieces; nothing from it or after it is returned.
    EXPECT_EQ(scanner.feed("P and more"), "");
    EXPECT_TRUE(scanner.stopped());
    // Once stopped, later pieces give nothing.
    EXPECT_EQ(scanner.feed("later"), "");
}

}  // namespace
}  // namespace rigd::openai
