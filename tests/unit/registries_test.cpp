/*
 * Checks the process-wide state registries: two training registries, one for language-model and
 * one for multimodal runs, plus the multinode, dataset-production and model-download ones. Every
 * getter and setter is static, so all tests share one set of fields, and each test relies on the
 * earlier ones having restored their changes. Beyond plain set-and-read, the tests check that the
 * two training registries keep separate storage, and that the run time stamp is local time in a
 * fixed format. They also check that a stop signal set on one thread reaches a poller on another,
 * and that batch size and length travel as one pair.
 */
#include "common/registries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/stop_signal.hpp"
#include "test_support.hpp"

namespace rigd {
namespace {

using namespace std::chrono_literals;

// The registries live for the whole test process. Each test below checks the starting values of the fields
// it then changes, and puts back what can be put back, so the other tests see them as the service starts.

template <class Registry>
void expect_training_defaults() {
    // Templated on the registry so the same starting values are checked on both training
    // registries; the train time is checked by the callers instead, because set_train_time takes
    // no value and so nothing can put it back to empty.
    EXPECT_FALSE(Registry::get_training_running());
    EXPECT_EQ(Registry::get_stop_training_event(), nullptr);
    EXPECT_EQ(Registry::get_last_output_dir(), std::nullopt);
    EXPECT_EQ(Registry::get_batch_and_length(), (std::pair<long long, long long>{4, 2048}));
    EXPECT_EQ(Registry::get_tokens_per_sec(), 0.0);
    EXPECT_EQ(Registry::get_num_training_gpu(), 1);
}

template <class Registry>
void reset_training() {
    // Restores each field whose setter takes a value; the last output directory and the train time
    // are left as the test set them, so only the first test can expect them absent or empty.
    Registry::set_training_running(false);
    Registry::set_stop_training_event(nullptr);
    Registry::set_batch_and_length(4, 2048);
    Registry::set_tokens_per_sec(0);
    Registry::set_num_training_gpu(1);
}

// Uses localtime_r, which follows the TZ the caller set, and the same pattern the train-time stamp
// is matched against, so the result can be compared with the registry's stamp character for
// character.
std::string local_stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    // strftime returns the number of characters written, without the terminating NUL, and that
    // count becomes the string's length; the pattern gives 19 characters, well within the 64-byte
    // buffer.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local));
}

TEST(RegistriesTraining, StartAtDefaultsAndHoldWhatIsSetEachOnItsOwn) {
    {
        SCOPED_TRACE("language-model runs");
        expect_training_defaults<TrainingStateManager>();
        EXPECT_EQ(TrainingStateManager::get_train_time(), "");
    }
    {
        SCOPED_TRACE("multimodal runs");
        expect_training_defaults<LMMTrainingStateManager>();
        EXPECT_EQ(LMMTrainingStateManager::get_train_time(), "");
    }

    // Kept in a named pointer so the getter's result can be compared by identity further down, not
    // just checked for being non-null.
    const StopSignalPtr stop = make_stop_signal();
    TrainingStateManager::set_training_running(true);
    TrainingStateManager::set_stop_training_event(stop);
    TrainingStateManager::set_last_output_dir("/home/u/output/run1");
    TrainingStateManager::set_batch_and_length(16, 8192);
    TrainingStateManager::set_tokens_per_sec(1234.5);
    TrainingStateManager::set_num_training_gpu(8);
    {
        SCOPED_TRACE("the multimodal registry is a separate one");
        // Every field of the language-model registry now differs from its start, so any shared
        // storage would show up here as a changed multimodal value.
        expect_training_defaults<LMMTrainingStateManager>();
    }
    EXPECT_TRUE(TrainingStateManager::get_training_running());
    EXPECT_EQ(TrainingStateManager::get_stop_training_event(), stop);
    EXPECT_EQ(TrainingStateManager::get_last_output_dir(), "/home/u/output/run1");
    EXPECT_EQ(TrainingStateManager::get_batch_and_length(), (std::pair<long long, long long>{16, 8192}));
    EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 1234.5);
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 8);

    // The same check in the other direction: writes to the multimodal registry must leave the
    // language-model values set above untouched.
    LMMTrainingStateManager::set_last_output_dir("/home/u/output/vision");
    LMMTrainingStateManager::set_num_training_gpu(2);
    EXPECT_EQ(LMMTrainingStateManager::get_last_output_dir(), "/home/u/output/vision");
    EXPECT_EQ(TrainingStateManager::get_last_output_dir(), "/home/u/output/run1");
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 8);

    // The run's time stamp: local time to the second, in a form usable in folder names. A zone seven hours
    // east of UTC tells local time from UTC.
    std::string first;
    // The clock is read on both sides of set_train_time, so if a second boundary falls between the
    // calls the stamp still has to equal one of the two local stamps.
    std::time_t before = 0, after = 0;
    {
        test_support::ScopedEnv zone("TZ", "ABC-7");
        ::tzset();
        before = std::time(nullptr);
        TrainingStateManager::set_train_time();
        after = std::time(nullptr);
        first = TrainingStateManager::get_train_time();
        EXPECT_TRUE(first == local_stamp(before) || first == local_stamp(after)) << first;
    }
    ::tzset();
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << first;
    // Setting the train time on one registry must leave the other's still empty.
    EXPECT_EQ(LMMTrainingStateManager::get_train_time(), "");
    // The stamp has whole-second resolution, so two calls less than a second apart could give the
    // same text and fail the inequality below; 1.1 s guarantees the seconds field moves.
    std::this_thread::sleep_for(1100ms);
    TrainingStateManager::set_train_time();
    EXPECT_NE(TrainingStateManager::get_train_time(), first);

    reset_training<TrainingStateManager>();
    reset_training<LMMTrainingStateManager>();
}

TEST(RegistriesMultinode, StartsAtDefaultsAndHoldsWhatIsSet) {
    EXPECT_FALSE(MultinodeStateManager::get_multinode_running());
    EXPECT_FALSE(MultinodeStateManager::get_multinode_master());
    EXPECT_EQ(MultinodeStateManager::get_server_password(), "");
    EXPECT_EQ(MultinodeStateManager::get_client_password(), "");

    MultinodeStateManager::set_multinode_running(true);
    MultinodeStateManager::set_multinode_master(true);
    MultinodeStateManager::set_server_password("server secret");
    MultinodeStateManager::set_client_password("client secret");
    EXPECT_TRUE(MultinodeStateManager::get_multinode_running());
    EXPECT_TRUE(MultinodeStateManager::get_multinode_master());
    EXPECT_EQ(MultinodeStateManager::get_server_password(), "server secret");
    EXPECT_EQ(MultinodeStateManager::get_client_password(), "client secret");

    // Clearing the master flag alone shows the two flags are stored apart: running stays true.
    MultinodeStateManager::set_multinode_master(false);
    EXPECT_TRUE(MultinodeStateManager::get_multinode_running());

    // Puts the flags and both passwords back to their starting values for later tests.
    MultinodeStateManager::set_multinode_running(false);
    MultinodeStateManager::set_server_password("");
    MultinodeStateManager::set_client_password("");
}

TEST(RegistriesProduceDataset, StartsAtDefaultsAndHoldsWhatIsSet) {
    EXPECT_FALSE(LLMProduceDatasetStateManager::get_producing_running());
    EXPECT_EQ(LLMProduceDatasetStateManager::get_stop_producing_event(), nullptr);
    EXPECT_EQ(LLMProduceDatasetStateManager::get_Json_content(), std::nullopt);

    LLMProduceDatasetStateManager::set_producing_running(true);
    LLMProduceDatasetStateManager::set_Json_content(R"({"rows": [1, 2]})");
    EXPECT_TRUE(LLMProduceDatasetStateManager::get_producing_running());
    EXPECT_EQ(LLMProduceDatasetStateManager::get_Json_content(), R"({"rows": [1, 2]})");
    // An empty string is kept as a present value, so the optional is not the way to tell "never
    // set" from "set to nothing" once content has been written.
    LLMProduceDatasetStateManager::set_Json_content("");
    EXPECT_EQ(LLMProduceDatasetStateManager::get_Json_content(), "") << "empty content is present, not absent";

    LLMProduceDatasetStateManager::set_producing_running(false);
}

TEST(RegistriesDownloadModel, StartsAtDefaultsAndHoldsWhatIsSet) {
    EXPECT_FALSE(DownloadModelStateManager::get_downloading_running());
    EXPECT_FALSE(DownloadModelStateManager::get_moving_running());
    EXPECT_EQ(DownloadModelStateManager::get_stop_downloading_event(), nullptr);
    EXPECT_EQ(DownloadModelStateManager::get_download_time(), 0.0);
    EXPECT_EQ(DownloadModelStateManager::get_download_percentage(), 0.0);
    EXPECT_EQ(DownloadModelStateManager::get_last_download_percentage(), 0.0);

    DownloadModelStateManager::set_downloading_running(true);
    DownloadModelStateManager::set_download_percentage(42.5);
    DownloadModelStateManager::set_last_download_percentage(40.25);
    EXPECT_TRUE(DownloadModelStateManager::get_downloading_running());
    // Starting a download does not start moving; the two flags are set independently.
    EXPECT_FALSE(DownloadModelStateManager::get_moving_running());
    EXPECT_EQ(DownloadModelStateManager::get_download_percentage(), 42.5);
    EXPECT_EQ(DownloadModelStateManager::get_last_download_percentage(), 40.25);
    DownloadModelStateManager::set_moving_running(true);
    EXPECT_TRUE(DownloadModelStateManager::get_moving_running());

    // Seconds since the epoch, with fraction.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    DownloadModelStateManager::set_download_time();
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both bounds are inclusive because the clock can return the same value on consecutive reads,
    // and the stored time must fall inside the interval that brackets the call.
    EXPECT_GE(DownloadModelStateManager::get_download_time(), before);
    EXPECT_LE(DownloadModelStateManager::get_download_time(), after);

    DownloadModelStateManager::set_downloading_running(false);
    DownloadModelStateManager::set_moving_running(false);
    // The percentages are put back to 0; the download time has no setter that takes a value and
    // stays as set.
    DownloadModelStateManager::set_download_percentage(0);
    DownloadModelStateManager::set_last_download_percentage(0);
}

// One registry's stop-signal setter and getter wrapped as function objects, so a single loop can
// run the same checks on all four registries; the name labels traces and lets the loop skip a slot
// when comparing it with the others.
struct StopSlot {
    std::string name;
    std::function<void(StopSignalPtr)> set;
    std::function<StopSignalPtr()> get;
};

// The request that stops a run and the run's watcher are on different threads; the watcher polls.
TEST(RegistriesStopSignal, OneShotStopReachesAWatcherOnAnotherThread) {
    const std::vector<StopSlot> slots = {
        {"training", TrainingStateManager::set_stop_training_event, TrainingStateManager::get_stop_training_event},
        {"multimodal training", LMMTrainingStateManager::set_stop_training_event,
         LMMTrainingStateManager::get_stop_training_event},
        {"dataset", LLMProduceDatasetStateManager::set_stop_producing_event,
         LLMProduceDatasetStateManager::get_stop_producing_event},
        {"download", DownloadModelStateManager::set_stop_downloading_event,
         DownloadModelStateManager::get_stop_downloading_event},
    };
    for (const auto& slot : slots) {
        SCOPED_TRACE(slot.name);
        // Each slot must start empty, which also shows the previous iteration's reset to nullptr
        // took effect.
        EXPECT_EQ(slot.get(), nullptr);
        const StopSignalPtr run = make_stop_signal();
        slot.set(run);
        // A signal stored in one registry must not come back from any other, otherwise stopping
        // one kind of run would stop another.
        for (const auto& other : slots) {
            if (other.name != slot.name) {
                EXPECT_NE(other.get(), run) << other.name << " holds it too";
            }
        }

        // watching is atomic because both threads touch it; seen is a plain bool written only by
        // the watcher and read after join, which orders the write before the read.
        std::atomic<bool> watching = false;
        bool seen = false;
        std::thread watcher([&] {
            // The watcher fetches the signal through the registry rather than using run, so a pass
            // shows the getter hands out the very signal stored; the 30 s deadline stops a lost
            // signal from hanging the test, leaving seen false.
            const StopSignalPtr signal = slot.get();
            watching = true;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!signal->is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            seen = signal->is_set();
        });
        std::thread requester([&] {
            while (!watching) std::this_thread::yield();
            slot.get()->set();
        });
        requester.join();
        watcher.join();
        EXPECT_TRUE(seen);

        // Setting an already set signal must leave it set, since a stop can be requested more than
        // once.
        run->set();
        EXPECT_TRUE(run->is_set()) << "setting twice changes nothing";
        const StopSignalPtr next = make_stop_signal();
        EXPECT_FALSE(next->is_set()) << "the next run starts with a fresh signal";
        slot.set(next);
        EXPECT_FALSE(slot.get()->is_set());
        // Cleared so the next slot's checks, and later tests, find every stop signal absent.
        slot.set(nullptr);
    }
}

// Batch size and sequence length are one field: a reader never gets one from one write and the other from
// another.
TEST(RegistriesTraining, BatchAndLengthAreNeverTorn) {
    // Every write keeps length minus batch at 2044, the starting pair's gap too, so a reader can
    // detect a mixed pair: writer 1 at i = 3 writes (20003, 22047), while batch 20003 read with
    // writer 0's length 2047 gives a gap of -17956.
    constexpr long long kGap = 2048 - 4;  // every pair written keeps the starting pair's gap
    constexpr int kWrites = 20000;
    std::atomic<bool> writing = true;
    std::atomic<int> torn = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([w] {
            for (int i = 0; i < kWrites; ++i) {
                // Writer 0 writes batches 0 to 19999 and writer 1 batches 20000 to 39999, so the
                // two writers never store the same pair.
                const long long batch = w * kWrites + i;
                TrainingStateManager::set_batch_and_length(batch, batch + kGap);
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        // Readers run until the writers have joined and the flag is cleared; torn is atomic
        // because both readers may count into it.
        readers.emplace_back([&] {
            while (writing) {
                const auto [batch, length] = TrainingStateManager::get_batch_and_length();
                if (length - batch != kGap) ++torn;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    writing = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    // Restores the starting pair that the other tests expect.
    TrainingStateManager::set_batch_and_length(4, 2048);
}

}  // namespace
}  // namespace rigd
