#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kel {

// Base of the errors of reading a Try the wrong way.
class TryException : public std::logic_error {
public:
    explicit TryException(const std::string& message) : std::logic_error(message) {}
};

// Thrown when a Try that holds nothing is read.
class UninitializedTry : public TryException {
public:
    UninitializedTry() : TryException("Using uninitialized try") {}
};

// Holder of one result: nothing, an exception or a value. A plain value type,
// used by one thread at a time.
template <typename T>
class Try {
public:
    enum class State : int32_t {
        None = 0,
        Exception = 1,
        Value = 2,
    };

    using value_type = T;

    Try() noexcept : m_state(State::None) {}
    Try(const T& v) : m_state(State::Value) { new (&m_value) T(v); }
    Try(T&& v) : m_state(State::Value) { new (&m_value) T(std::move(v)); }
    Try(std::exception_ptr e) noexcept : m_state(State::Exception) {
        new (&m_exception) std::exception_ptr(std::move(e));
    }

    // Takes the other's content: the exception pointer is copied, the value
    // moved; the source keeps its state.
    Try(Try&& other) noexcept(std::is_nothrow_move_constructible<T>::value) : m_state(State::None) {
        take(std::move(other));
    }
    Try(const Try& other) : m_state(State::None) { copy(other); }

    Try& operator=(Try&& other) noexcept(std::is_nothrow_move_constructible<T>::value) {
        if (this != &other) {
            destroy();
            take(std::move(other));
        }
        return *this;
    }
    Try& operator=(const Try& other) {
        if (this != &other) {
            destroy();
            copy(other);
        }
        return *this;
    }

    ~Try() { destroy(); }

    State state() const { return m_state; }
    bool has_value() const { return m_state == State::Value; }
    bool has_exception() const { return m_state == State::Exception; }
    bool is_none() const { return m_state == State::None; }

    // Returns in state Value; rethrows the held exception; UninitializedTry
    // when nothing is held.
    void check() const {
        if (m_state == State::Exception) {
            std::rethrow_exception(m_exception);
        }
        if (m_state == State::None) {
            throw UninitializedTry();
        }
    }

    T& value() & {
        check();
        return m_value;
    }
    const T& value() const& {
        check();
        return m_value;
    }
    T&& value() && {
        check();
        return std::move(m_value);
    }

    // The held exception pointer (state Exception only; null otherwise).
    std::exception_ptr exception() const {
        return m_state == State::Exception ? m_exception : std::exception_ptr();
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    void destroy() noexcept {
        State s = m_state;
        m_state = State::None;
        if (s == State::Exception) {
            m_exception.~exception_ptr();
        } else if (s == State::Value) {
            m_value.~T();
        }
    }

    void take(Try&& other) {
        if (other.m_state == State::Exception) {
            new (&m_exception) std::exception_ptr(other.m_exception);
        } else if (other.m_state == State::Value) {
            new (&m_value) T(std::move(other.m_value));
        }
        m_state = other.m_state;
    }

    void copy(const Try& other) {
        if (other.m_state == State::Exception) {
            new (&m_exception) std::exception_ptr(other.m_exception);
        } else if (other.m_state == State::Value) {
            new (&m_value) T(other.m_value);
        }
        m_state = other.m_state;
    }

    State m_state;
    union {
        std::exception_ptr m_exception;
        T m_value;
    };
};

// The result of work without a value: success or an exception. There is no
// empty state; a default Try<void> is a success.
template <>
class Try<void> {
public:
    enum class State : int32_t {
        Exception = 0,
        Success = 1,
    };

    using value_type = void;

    Try() noexcept : m_state(State::Success) {}
    Try(std::exception_ptr e) noexcept : m_state(State::Exception), m_exception(std::move(e)) {}

    // A move copies the exception pointer: the source keeps its state.
    Try(Try&& other) noexcept : m_state(other.m_state), m_exception(other.m_exception) {}
    Try(const Try& other) = default;
    Try& operator=(Try&& other) noexcept {
        m_state = other.m_state;
        m_exception = other.m_exception;
        return *this;
    }
    Try& operator=(const Try& other) = default;

    State state() const { return m_state; }
    bool has_value() const { return m_state == State::Success; }
    bool has_exception() const { return m_state == State::Exception; }
    bool is_none() const { return false; }

    void check() const {
        if (m_state == State::Exception) {
            std::rethrow_exception(m_exception);
        }
    }
    void value() const { check(); }

    std::exception_ptr exception() const {
        return m_state == State::Exception ? m_exception : std::exception_ptr();
    }

private:
    State m_state;
    std::exception_ptr m_exception;
};

// The Try that stands for a result of type T; a Try is never wrapped twice.
template <typename T>
struct TryWrapper {
    using Type = Try<T>;
};

template <typename T>
struct TryWrapper<Try<T>> {
    using Type = Try<T>;
};

template <typename T>
struct IsTry : std::false_type {};

template <typename T>
struct IsTry<Try<T>> : std::true_type {};

}  // namespace kel
