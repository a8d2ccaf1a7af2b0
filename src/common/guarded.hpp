#pragma once
// A value read and written whole under its own lock, from any thread.

#include <mutex>
#include <utility>

namespace rigd {

template <class T>
class Guarded {
public:
    explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace rigd
