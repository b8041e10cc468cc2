// Result<T>: a value or an error text, the way every fallible operation reports.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace fv {

// A small classification for callers that must branch; the text is what the
// user sees.
enum class ErrorKind {
    Other,
    InvalidInput,
    NotFound,  // the thing asked for is not there (for a file: it is gone)
    Io,
    Cancelled,  // stopped on request: an outcome, not a failure
    Locked,     // a file another program holds, or that we may not open or read
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // The operating system's error number behind it (errno), 0 when none.
    // Callers branch on this rather than on the text, which the locale may
    // translate.
    int error_number = 0;

    // Returns a copy whose text starts with `prefix` ("Failed to save config: " + cause).
    [[nodiscard]] Error prefixed(std::string_view prefix) const {
        return Error{std::string(prefix) + message, kind, error_number};
    }
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::Other) {
    return Error{std::move(message), kind};
}

// What a long operation returns when a stop was requested: callers book it
// as an outcome, never show it as a failure.
inline Error cancelled_error() {
    return make_error("Cancelled", ErrorKind::Cancelled);
}

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>)
        Result(U&& value)
        : m_storage(std::in_place_index<0>, T(std::forward<U>(value))) {}

    [[nodiscard]] bool has_value() const { return m_storage.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_storage));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(m_storage);
    }
    Error&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(m_storage));
    }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> m_storage;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    [[nodiscard]] bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    const Error& error() const& {
        assert(m_failed);
        return m_error;
    }
    Error&& error() && {
        assert(m_failed);
        return std::move(m_error);
    }

private:
    Error m_error;
    bool m_failed = false;
};

inline Result<void> ok() {
    return {};
}

}  // namespace fv

// Early return of the error of a Result; evaluates to the value otherwise.
// Uses a GNU statement expression (g++ and clang), as SerenityOS's TRY does.
#define FV_TRY_CONCAT_INNER(a, b) a##b
#define FV_TRY_CONCAT(a, b) FV_TRY_CONCAT_INNER(a, b)
#define TRY(expr) FV_TRY_IMPL(expr, FV_TRY_CONCAT(fv_try_result_, __COUNTER__))
#define FV_TRY_IMPL(expr, tmp)                               \
    ({                                                       \
        auto&& tmp = (expr);                                 \
        if (!tmp.has_value()) return std::move(tmp).error(); \
        std::move(tmp).value();                              \
    })
