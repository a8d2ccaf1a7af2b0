/*
 * Keeps the run queue in memory and in its file together. Every change copies entries_, edits the
 * copy and passes it to commit, which writes the file before adopting the copy, so a failed write
 * leaves the in-memory queue as it was. The constructor rebuilds the queue from the file, dropping
 * entries it cannot use, and each public method holds mutex_ for its whole length. A run's entry
 * passes through start_next and then started once it is launched, with recover at start-up for
 * entries still marked starting.
 */
#include "finetune/run_queue.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "json/json_members.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"

namespace rigd::finetune {
namespace bj = boost::json;
namespace fs = std::filesystem;
using json::text_member;

namespace {

// Ids are "q<number>"; numbering goes on after the highest one in the file.
unsigned long long id_number(const std::string& id) {
    unsigned long long number = 0;
    // Anything shorter than two characters or not starting with 'q' counts as 0.
    if (id.size() < 2 || id[0] != 'q') return 0;
    const auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), number);
    // The digits must run to the end: "q12" gives 12, while "q12a" or a number too large for the
    // type gives 0.
    return ec == std::errc{} && end == id.data() + id.size() ? number : 0;
}

}  // namespace

fs::path run_queue_file(const Settings& settings) {
    // value() throws when the setting is missing.
    return fs::path(settings.load_finetune_path("default_config_path").value()) / "finetune_queue.json";
}

RunQueue::RunQueue(fs::path file) : file_(std::move(file)) {
    const std::optional<std::string> text = read_text_file(file_);
    if (!text) return;
    boost::system::error_code ec;
    const bj::value value = json::parse(*text, ec);
    const bj::value* queue = !ec && value.is_object() ? value.get_object().if_contains("queue") : nullptr;
    // The file is unreadable when it does not parse, is not an object or has no "queue" array; it
    // is then moved aside and the queue starts empty.
    if (queue == nullptr || !queue->is_array()) {
        const fs::path aside = file_.string() + ".unreadable";
        std::error_code rename_error;
        fs::rename(file_, aside, rename_error);
        diag::print("The run queue " + file_.string() + " cannot be read; it was set aside as " + aside.string());
        return;
    }
    for (const bj::value& item : queue->get_array()) {
        if (!item.is_object()) continue;
        const bj::object& entry = item.get_object();
        const bj::value* request = entry.if_contains("request");
        QueuedRun run{text_member(entry, "id"), text_member(entry, "kind"), text_member(entry, "queued_at"),
                      text_member(entry, "state"), request != nullptr && request->is_object() ? request->get_object()
                                                                                              : bj::object{}};
        // Entries without an id or of an unknown kind are dropped without a message.
        if (run.id.empty() || (run.kind != "llm" && run.kind != "multimodal")) continue;
        // Any state other than "starting" is read as queued; starting entries are kept as they are
        // so recover can decide on them.
        if (run.state != "starting") run.state = "queued";
        // Numbering resumes after the highest id read: q3 and q7 make the next id q8, and ids that
        // do not parse count as 0.
        next_number_ = std::max(next_number_, id_number(run.id) + 1);
        entries_.push_back(std::move(run));
    }
}

void RunQueue::commit(const std::vector<QueuedRun>& entries) {
    bj::array queue;
    for (const QueuedRun& run : entries) {
        queue.push_back(bj::object{{"id", run.id},
                                   {"kind", run.kind},
                                   {"queued_at", run.queued_at},
                                   {"state", run.state},
                                   {"request", run.request}});
    }
    // replace_file_atomically may throw, in which case entries_ below is never assigned.
    replace_file_atomically(file_, json::dump(bj::object{{"queue", std::move(queue)}}, json::TextForm::indented(4, false)) + "\n");
    entries_ = entries;
}

std::pair<QueuedRun, long long> RunQueue::add(const std::string& kind, bj::object request) {
    std::lock_guard lock(mutex_);
    QueuedRun run{"q" + std::to_string(next_number_), kind, local_time_text("%Y-%m-%d %H:%M:%S"), "queued",
                  std::move(request)};
    std::vector<QueuedRun> changed = entries_;
    changed.push_back(run);
    commit(changed);
    // Incremented only after the write succeeded, so a failed add does not use up its number.
    ++next_number_;
    // The place is the new length: with two entries already queued, the new one is at 3.
    return {std::move(run), static_cast<long long>(entries_.size())};
}

std::vector<QueuedRun> RunQueue::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool RunQueue::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

bool RunQueue::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRun> changed = entries_;
    const auto found = std::find_if(changed.begin(), changed.end(),
                                    [&id](const QueuedRun& run) { return run.id == id && run.state == "queued"; });
    if (found == changed.end()) return false;
    changed.erase(found);
    commit(changed);
    return true;
}

std::optional<QueuedRun> RunQueue::start_next() {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRun> changed = entries_;
    const auto next = std::find_if(changed.begin(), changed.end(),
                                   [](const QueuedRun& run) { return run.state == "queued"; });
    if (next == changed.end()) return std::nullopt;
    // The starting mark is written to the file before the entry is handed out, so a service that
    // ends before started is called leaves it for recover.
    next->state = "starting";
    QueuedRun run = *next;
    commit(changed);
    return run;
}

void RunQueue::started(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRun> changed = entries_;
    std::erase_if(changed, [&id](const QueuedRun& run) { return run.id == id; });
    // An id not in the queue changes nothing and writes nothing.
    if (changed.size() == entries_.size()) return;
    try {
        commit(changed);
    } catch (const std::exception& error) {
        // Kept in memory as gone, so the run does not start twice in this service.
        diag::print(std::string("Error writing the run queue: ") + error.what());
        entries_ = std::move(changed);
    }
}

void RunQueue::recover(const std::string& launched_id) {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRun> changed;
    bool differs = false;
    for (QueuedRun run : entries_) {
        if (run.state == "starting") {
            differs = true;
            // An empty launched_id matches no entry, so every starting entry is queued again.
            if (!launched_id.empty() && run.id == launched_id) continue;
            run.state = "queued";
        }
        changed.push_back(std::move(run));
    }
    // The file is written only when some entry was starting; a write failure here is not caught.
    if (differs) commit(changed);
}

QueuedRunSummary summarise(const QueuedRun& entry) {
    std::string dataset;
    if (const bj::value* value = entry.request.if_contains("dataset")) {
        // The dataset may be one name or an array of names; ["a", 1, "b"] gives "a,b", skipping
        // non-strings.
        if (value->is_string()) dataset = value->get_string();
        if (value->is_array()) {
            for (const bj::value& name : value->get_array()) {
                if (!name.is_string()) continue;
                dataset += (dataset.empty() ? "" : ",") + std::string(name.get_string());
            }
        }
    }
    return {entry.id, entry.kind, text_member(entry.request, "experiment_name"), dataset, entry.queued_at, entry.state};
}

}  // namespace rigd::finetune
