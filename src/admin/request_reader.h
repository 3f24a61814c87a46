// requestScanner and requestReader: take one complete JSON value at a time from a byte stream.
//
// The scanner is fed the stream's bytes as they arrive and keeps what lies past the end of one
// value for the next, so several requests sent back to back on one connection are answered in
// turn. It only finds where a value ends (brackets, strings and their escapes, bare literals and
// numbers); the caller parses the text. Values longer than `maxSize` bytes or nested deeper than
// `maxDepth` are refused as soon as the limit is passed, so a caller that stops feeding once
// `next` has an answer never holds more than the limit and one read. It holds only the bytes it
// was given: a short request costs a short buffer.
//
// The reader pulls bytes from a read function into a scanner, for callers that block on a
// connection. Neither is thread-safe: one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/error.h"

namespace wayfold::admin {

// Largest request the admin socket takes, and deepest nesting of arrays and objects in it.
inline constexpr size_t kMaxRequestSize = 1 << 20;
inline constexpr size_t kMaxRequestDepth = 64;

const platform::Error& ErrRequestTooLarge();  // "request too large"
const platform::Error& ErrRequestTooDeep();   // "request nested too deeply"

class requestScanner {
 public:
  explicit requestScanner(size_t maxSize = kMaxRequestSize, size_t maxDepth = kMaxRequestDepth);

  // Appends bytes read from the stream.
  void feed(std::span<const uint8_t> bytes);
  // True when `*out` holds the next answer: the text of a value, or a limit error. With `atEOF`
  // (the stream has ended and everything was fed) it is always true: ErrEOF() when the stream
  // ended before a value started, ErrUnexpectedEOF() inside one. False: feed more bytes.
  bool next(bool atEOF, platform::Result<std::string>* out);

 private:
  // Scans buf_ from pos_; true when a value ends at pos_.
  bool scan(bool atEOF);

  size_t maxSize_, maxDepth_;
  std::string buf_;   // unconsumed bytes: buf_[0..] is the value being scanned
  size_t pos_ = 0;    // scan position in buf_
  bool started_ = false;
  bool inString_ = false, escape_ = false, scalar_ = false;
  size_t depth_ = 0;
  platform::Error limit_;
};

class requestReader {
 public:
  // Reads into the given buffer; returns the count, or ErrEOF() at the end of the stream.
  using readFunc = std::function<platform::Result<size_t>(std::span<uint8_t>)>;

  explicit requestReader(readFunc read, size_t maxSize = kMaxRequestSize,
                         size_t maxDepth = kMaxRequestDepth);

  // The text of the next value. ErrEOF() when the stream ends before a value starts,
  // ErrUnexpectedEOF() inside one; the read error otherwise.
  platform::Result<std::string> next();

 private:
  readFunc read_;
  requestScanner scanner_;
};

}  // namespace wayfold::admin
