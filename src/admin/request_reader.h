// requestReader: takes one complete JSON value at a time from a byte stream.
//
// The reader keeps what it has read past the end of one value for the next, so several requests
// sent back to back on one connection are answered in turn. It only finds where a value ends
// (brackets, strings and their escapes, bare literals and numbers); the caller parses the text.
// Values longer than `maxSize` bytes or nested deeper than `maxDepth` are refused as soon as the
// limit is passed, without reading the rest. Not thread-safe: one reader per connection.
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
  // Scans buf_ from pos_; true when a value ends at pos_.
  bool scan(bool atEOF);
  platform::Error fill();

  readFunc read_;
  size_t maxSize_, maxDepth_;
  std::string buf_;   // unconsumed bytes: buf_[0..] is the value being scanned
  size_t pos_ = 0;    // scan position in buf_
  bool started_ = false;
  bool inString_ = false, escape_ = false, scalar_ = false;
  size_t depth_ = 0;
  platform::Error limit_;
};

}  // namespace wayfold::admin
