// A minimal pull generator over a C++20 coroutine: the clock is written as the
// straight loop it is and suspended at each batch it yields.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace qt::replay {

template <class T> class Generator {
public:
    struct promise_type {
        const T *current = nullptr;
        std::exception_ptr error;

        Generator get_return_object() { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        // The yielded temporary lives until the coroutine resumes.
        std::suspend_always yield_value(const T &value) noexcept {
            current = &value;
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Generator(Generator &&other) noexcept : h_(std::exchange(other.h_, {})) {}
    Generator &operator=(Generator &&other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Generator(const Generator &) = delete;
    ~Generator() { reset(); }

    // Runs to the next yield: false when the body has ended; rethrows its error.
    bool next() {
        if (!h_ || h_.done())
            return false;
        h_.resume();
        if (auto error = std::exchange(h_.promise().error, nullptr))
            std::rethrow_exception(error);
        return !h_.done();
    }
    const T &value() const { return *h_.promise().current; }
    // Destroys the suspended body and everything it holds.
    void reset() {
        if (h_)
            std::exchange(h_, {}).destroy();
    }

private:
    explicit Generator(Handle h) : h_(h) {}
    Handle h_;
};

}  // namespace qt::replay
