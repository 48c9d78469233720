#pragma once
// Failures are values: an operation gives its value or a sentence for the user,
// with the kind of failure it is; an HTTP handler answers the kind's status
// (http/replies.hpp), so no handler pairs statuses with texts by hand.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace bc {

enum class ErrorKind {
    Invalid,      // the request itself is wrong (a missing or bad member, an unknown id)
    NotFound,     // what it names is not there
    Refused,      // allowed in general, not now (other work holds what it needs)
    Unavailable,  // a part this server needs (the worker) cannot be started
    Upstream,     // a server or program we asked failed or gave a bad answer
    Io,           // our own files or the system failed
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Invalid;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }
    const Error& failure() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { assert(failed_); return error_.text; }
    const Error& failure() const { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace bc
