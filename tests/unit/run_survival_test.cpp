// The pieces that let a run outlive the service: the console read back from training.log, and the queue file.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "common/text_file.hpp"
#include "finetune/console_follower.hpp"
#include "finetune/run_queue.hpp"
#include "test_support.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void append(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST(ConsoleFollower, HandsOnWholeLinesAsTheyAreWrittenAndKnowsHowFarItGot) {
    TempDir dir;
    const fs::path log = dir.path() / "training.log";
    ConsoleFollower console(log, 0);
    EXPECT_TRUE(console.read_lines().empty());  // no file yet

    struct Step {
        std::string written;
        std::vector<std::string> lines;
        std::uint64_t offset;
    };
    const std::vector<Step> steps = {
        {"step 1\nstep", {"step 1\n"}, 7},
        {" 2\n", {"step 2\n"}, 14},
        {"caf\xc3", {}, 14},                        // half a character waits with its line
        {"\xa9 \xff\n", {"caf\xc3\xa9 \xef\xbf\xbd\n"}, 22},  // an invalid byte becomes U+FFFD
        {"\r 10%|#", {}, 22},                       // a progress bar rewritten in place waits for its line feed
    };
    for (const Step& step : steps) {
        append(log, step.written);
        EXPECT_EQ(console.read_lines(), step.lines) << step.written;
        EXPECT_EQ(console.offset(), step.offset) << step.written;
    }
    // At the end an unfinished line is handed on as it stands.
    EXPECT_EQ(console.read_lines(true), std::vector<std::string>{"\r 10%|#"});
    EXPECT_EQ(console.offset(), 29u);

    // A follower started at an offset (a restarted service) goes on from there.
    ConsoleFollower resumed(log, 7);
    append(log, "\n");
    EXPECT_EQ(resumed.read_lines(), (std::vector<std::string>{"step 2\n", "caf\xc3\xa9 \xef\xbf\xbd\n", "\r 10%|#\n"}));
}

TEST(ConsoleFollower, CutsARunWithoutLineFeedsIntoPiecesOfAMebibyte) {
    TempDir dir;
    const fs::path log = dir.path() / "training.log";
    append(log, std::string(1024 * 1024 + 10, 'x'));
    ConsoleFollower console(log, 0);
    const auto lines = console.read_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1024u * 1024u);
    EXPECT_EQ(console.read_lines(true), std::vector<std::string>{std::string(10, 'x')});
}

boost::json::object request(const std::string& name) { return {{"experiment_name", name}, {"dataset", "a.json"}}; }

std::vector<std::string> ids_and_states(const RunQueue& queue) {
    std::vector<std::string> found;
    for (const QueuedRun& entry : queue.entries()) found.push_back(entry.id + ":" + entry.state);
    return found;
}

TEST(RunQueue, KeepsItsOrderAndStatesAcrossRestartsOfTheService) {
    TempDir dir;
    const fs::path file = dir.path() / "finetune_queue.json";
    {
        RunQueue queue(file);
        EXPECT_EQ(queue.add("llm", request("a")).second, 1);
        EXPECT_EQ(queue.add("multimodal", request("b")).second, 2);
        EXPECT_EQ(queue.add("llm", request("c")).second, 3);
        EXPECT_TRUE(queue.remove("q2"));
        EXPECT_FALSE(queue.remove("q2"));
        const auto next = queue.start_next();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id, "q1");
        EXPECT_FALSE(queue.remove("q1"));  // already starting
        EXPECT_EQ(summarise(*next).experiment_name, "a");
    }
    // A service that ended while q1 was starting: its run was never launched, so q1 is queued again.
    RunQueue again(file);
    EXPECT_EQ(ids_and_states(again), (std::vector<std::string>{"q1:starting", "q3:queued"}));
    again.recover("");
    EXPECT_EQ(ids_and_states(again), (std::vector<std::string>{"q1:queued", "q3:queued"}));
    EXPECT_EQ(again.add("llm", request("d")).first.id, "q4");  // numbering goes on

    // One whose run was launched leaves the queue; a run that started leaves it too.
    ASSERT_TRUE(again.start_next());
    again.recover("q1");
    EXPECT_EQ(ids_and_states(RunQueue(file)), (std::vector<std::string>{"q3:queued", "q4:queued"}));
    again.started("q3");
    EXPECT_EQ(ids_and_states(RunQueue(file)), (std::vector<std::string>{"q4:queued"}));
}

TEST(RunQueue, AnUnreadableFileIsSetAsideNotOverwritten) {
    TempDir dir;
    const fs::path file = dir.path() / "finetune_queue.json";
    replace_file_atomically(file, "{\"queue\": [half");
    RunQueue queue(file);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(read_text_file(file.string() + ".unreadable").value_or(""), "{\"queue\": [half");
    queue.add("llm", request("a"));
    EXPECT_EQ(ids_and_states(RunQueue(file)), std::vector<std::string>{"q1:queued"});
}

}  // namespace
}  // namespace rigd::finetune
