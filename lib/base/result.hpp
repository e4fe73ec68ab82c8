#pragma once
// A value or an error with a text: what every fallible operation returns.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace realtime {

// What kind of failure an error is, for callers that decide on it (retry or not) without
// reading the text. Most errors need none: `Error{text}` leaves it Unspecified.
enum class ErrorKind {
  Unspecified,
  ConnectionLost,  // the peer could not be reached, or the connection broke
  Timeout,         // a time limit passed
  ServerReply,     // the peer answered with an error
  Closed,          // the object was closed by its owner
  PeerClosed,      // the peer ended the conversation (`code`: the WebSocket close code it sent, 1006 for EOF)
  ProtocolError,   // the peer broke the protocol (`code`: the close code that answers it)
  TooBig,          // the peer's message passes a size limit (`code`: the close code that answers it)
  Refused,         // the peer's request was refused (`code`: the HTTP status of the answer)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Unspecified;
  int code = 0;  // a protocol's status for the failure, where the kind says it has one
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Asio's co_spawn needs a default value for its exception path; it is an error, never a value.
  Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  static Status Ok() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace realtime
