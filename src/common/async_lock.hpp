#pragma once
// One holder at a time among the coroutines of one event loop, the waiting ones served in arrival order. For
// work that must not overlap (a chat answers one request at a time) without blocking the loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

namespace rigd {

class AsyncLock {
public:
    // Holds the lock until it goes.
    class Holder {
    public:
        explicit Holder(AsyncLock* lock) : lock_(lock) {}
        Holder(Holder&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Holder& operator=(Holder&&) = delete;
        ~Holder() {
            if (lock_ != nullptr) lock_->release();
        }

    private:
        AsyncLock* lock_;
    };

    explicit AsyncLock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::awaitable<Holder> acquire();

private:
    void release();

    boost::asio::any_io_executor executor_;
    bool held_ = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;  // a cancel hands the lock over
};

}  // namespace rigd
