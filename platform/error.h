// Error values: a fixed text and an optional wrapped cause.
//
// An empty Error means success. Errors that callers compare are named constants made once with
// Error::New and compared by identity with Is(), which also looks through wrapped causes; the text
// is never compared. A wrapping error's text is its own words followed by the cause's text (the
// "%w" convention). Errors are cheap to copy (one shared pointer) and safe to share across threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace wayfold::platform {

class Error {
 public:
  Error() = default;

  // A new error with a fixed text. Two calls make two distinct identities.
  static Error New(std::string text);
  // An error whose text is `words` followed by the cause's text; Is() sees through it.
  static Error Wrap(std::string words, Error cause);
  // An error with exactly the text `text` that wraps `cause`, for texts where the cause's words
  // are not at the end ("%w: Expected %s"); Is() sees through it.
  static Error WrapText(std::string text, Error cause);

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }
  const std::string& text() const;
  const Error& cause() const;
  // Whether this error, or any error it wraps, is `target` (by identity).
  bool Is(const Error& target) const;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// Data is defined after the class: it holds an Error by value, which needs the complete type.
struct Error::Data {
  std::string text;
  Error cause;
};

inline Error Error::New(std::string text) {
  return Error(std::make_shared<Data>(Data{std::move(text), {}}));
}
inline Error Error::Wrap(std::string words, Error cause) {
  std::string text = std::move(words);
  text += cause.text();
  return Error(std::make_shared<Data>(Data{std::move(text), std::move(cause)}));
}
inline Error Error::WrapText(std::string text, Error cause) {
  return Error(std::make_shared<Data>(Data{std::move(text), std::move(cause)}));
}
inline const std::string& Error::text() const {
  static const std::string kNone;
  return d_ ? d_->text : kNone;
}
inline const Error& Error::cause() const {
  static const Error kNone;
  return d_ ? d_->cause : kNone;
}
inline bool Error::Is(const Error& target) const {
  for (const Error* e = this; e->d_; e = &e->d_->cause) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

// A value together with an error; `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

// Errors of byte streams and waits, shared by every layer.
inline const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
inline const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
inline const Error& ErrUnsupported() {
  static const Error e = Error::New("operation not supported");
  return e;
}
inline const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

}  // namespace wayfold::platform
