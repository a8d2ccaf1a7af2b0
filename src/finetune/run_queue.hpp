#pragma once
// Fine-tuning runs lined up to start one after the other, of either kind: finetune_queue.json in the
// configuration folder holds them in order with the start request each was queued with. Every change replaces
// the file whole (written beside it, then renamed over it), so the queue survives a restart and a reader never
// sees half of it. Thread-safe.
//
// An entry moves from "queued" to "starting" when the queue hands it to a run, and leaves the queue once the
// run is launched (and so recorded in active_run.json with the entry's id): a service that ends in between
// finds a starting entry again and queues it again unless its run was launched.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.hpp"

namespace rigd::finetune {

struct QueuedRun {
    std::string id;
    std::string kind;  // "llm" or "multimodal"
    std::string queued_at;
    std::string state;  // "queued" or "starting"
    boost::json::object request;
};

// What GET /finetune_queue shows of an entry.
struct QueuedRunSummary {
    std::string id;
    std::string kind;
    std::string experiment_name;
    std::string dataset;
    std::string queued_at;
    std::string state;
};
BOOST_DESCRIBE_STRUCT(QueuedRunSummary, (), (id, kind, experiment_name, dataset, queued_at, state))

struct QueueListing {
    std::vector<QueuedRunSummary> queue;
};
BOOST_DESCRIBE_STRUCT(QueueListing, (), (queue))

struct QueuedAnswer {
    std::string message;
    std::string id;
    long long position = 0;  // 1 for the next run to start
};
BOOST_DESCRIBE_STRUCT(QueuedAnswer, (), (message, id, position))

std::filesystem::path run_queue_file(const Settings& settings);

class RunQueue {
public:
    // Reads the file (a missing one is an empty queue; one that cannot be read is reported and set aside
    // beside itself, so nothing queued is overwritten unseen).
    explicit RunQueue(std::filesystem::path file);

    // Appends a run; answers the entry and its place (1-based). Throws std::system_error when the file cannot
    // be written, leaving the queue as it was.
    std::pair<QueuedRun, long long> add(const std::string& kind, boost::json::object request);
    std::vector<QueuedRun> entries() const;
    bool empty() const;
    // Removes a queued entry; false when there is none with that id or its run is already starting.
    bool remove(const std::string& id);
    // The first queued entry, now marked starting; nothing when none is queued.
    std::optional<QueuedRun> start_next();
    // The entry's run was launched, or failed before that: it leaves the queue.
    void started(const std::string& id);
    // At start-up: a starting entry whose run was launched (the launched run's entry id, or empty) leaves the
    // queue; any other starting entry is queued again.
    void recover(const std::string& launched_id);

private:
    // Writes the file whole, then makes `entries` the queue; throws (changing nothing) when it cannot be written.
    void commit(const std::vector<QueuedRun>& entries);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<QueuedRun> entries_;
    unsigned long long next_number_ = 1;
};

// The summary of an entry for listings: the request's experiment name and dataset(s).
QueuedRunSummary summarise(const QueuedRun& entry);

}  // namespace rigd::finetune
