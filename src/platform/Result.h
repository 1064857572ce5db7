#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace raziviz {

// ErrorKind is what a caller decides on: the kind of a failure, next to its
// text, which is for people (and may be shown to the user unchanged).
enum class ErrorKind {
  EndOfInput,       // the peer ended the stream cleanly where nothing was due
  UnexpectedEnd,    // the stream ended in the middle of something
  Reset,            // the peer or the connection abandoned the stream
  TimedOut,         // a wait or a dial ran out of time
  Refused,          // the peer refused the connection
  InvalidArgument,  // the system refused an argument of a call (EINVAL); its
                    // text always says "invalid argument", and no other
                    // kind's text does
  Malformed,        // input that does not parse or does not fit
  Closed,           // this side closed what the call used (a socket, a
                    // stream, a channel): nothing to report to the user
  Other,
};

// Error is a failure as a value: one line of text for the user or the log,
// and its kind.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  // Prefixed is the same failure told in a wider context: prefix, then the
  // text; the kind stays.
  Error Prefixed(std::string_view prefix) const {
    std::string out(prefix);
    out += text;
    return Error{std::move(out), kind};
  }
};

// Result holds either a value or an Error. Failures never cross a module
// border as exceptions; they travel as Results.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status is a Result without a value: success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), error_(std::move(error)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace raziviz
