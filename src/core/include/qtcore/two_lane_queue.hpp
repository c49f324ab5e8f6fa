// A blocking FIFO queue with a priority lane: items put with put_prio are
// taken before any item put with put. Thread-safe; no allocation on the
// consumer side beyond the deques themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qtcore {

template <typename T> class TwoLaneQueue {
public:
    void put(T item) {
        {
            std::lock_guard lock(mu_);
            normal_.push_back(std::move(item));
        }
        cv_.notify_one();
    }

    void put_prio(T item) {
        {
            std::lock_guard lock(mu_);
            prio_.push_back(std::move(item));
        }
        cv_.notify_one();
    }

    // Waits until an item is there, `stop()` returns true, or the timeout
    // passes (a negative timeout waits without limit).
    template <typename Stop>
    std::optional<T> take(Stop stop, std::chrono::duration<double> timeout) {
        std::unique_lock lock(mu_);
        auto ready = [&] { return !prio_.empty() || !normal_.empty() || stop(); };
        if (timeout.count() < 0)
            cv_.wait(lock, ready);
        else
            cv_.wait_for(lock, timeout, ready);
        return pop_locked();
    }

    std::optional<T> try_take() {
        std::lock_guard lock(mu_);
        return pop_locked();
    }

    // Wakes every waiter so that it re-checks its stop condition.
    void wake() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return prio_.size() + normal_.size();
    }

private:
    std::optional<T> pop_locked() {
        std::deque<T> *lane = !prio_.empty() ? &prio_ : !normal_.empty() ? &normal_ : nullptr;
        if (!lane)
            return std::nullopt;
        T item = std::move(lane->front());
        lane->pop_front();
        return item;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> prio_, normal_;
};

}  // namespace qtcore
