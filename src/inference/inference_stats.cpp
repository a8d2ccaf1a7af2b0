/*
 * Keeps one process-wide map of counters per backend name, guarded by a single mutex. Every static
 * entry point locks that mutex, then finds or creates the backend's entry and either updates it or
 * copies it out.
 */
#include "inference/inference_stats.hpp"

#include <map>
#include <mutex>

namespace rigd::inference {

namespace {

struct State {
    std::mutex mutex;
    std::map<std::string, InferenceStats::Backend> backends;
};

State& state() {
    static State instance;
    return instance;
}

// The first use of a name creates a zeroed entry, so a backend shows in the snapshot as soon as
// any counter is touched, even by a zero delta. The name is written on every call so the entry
// always carries it.
InferenceStats::Backend& backend_of(State& s, const std::string& name) {
    InferenceStats::Backend& backend = s.backends[name];
    backend.name = name;
    return backend;
}

}  // namespace

void InferenceStats::queued(const std::string& backend, int delta) {
    const std::lock_guard lock(state().mutex);
    backend_of(state(), backend).queued += delta;
}

void InferenceStats::running(const std::string& backend, int delta) {
    const std::lock_guard lock(state().mutex);
    backend_of(state(), backend).running += delta;
}

void InferenceStats::finished(const std::string& backend, long long pieces, double seconds) {
    const std::lock_guard lock(state().mutex);
    Backend& stats = backend_of(state(), backend);
    stats.pieces_total += pieces;
    // A zero or negative duration keeps the previous rate rather than dividing by it, but the
    // piece total still grows.
    if (seconds > 0) stats.last_pieces_per_second = static_cast<double>(pieces) / seconds;
}

std::vector<InferenceStats::Backend> InferenceStats::snapshot() {
    const std::lock_guard lock(state().mutex);
    std::vector<Backend> backends;
    // The copies are made under the lock, in the map's name order, so a caller reads one
    // consistent picture without holding the mutex.
    for (const auto& [name, backend] : state().backends) backends.push_back(backend);
    return backends;
}

}  // namespace rigd::inference
