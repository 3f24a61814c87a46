/*
 * Cuts a byte stream into the texts of successive JSON values, leaving the parsing to the caller.
 * requestReader asks its scanner for an answer first and calls the read function only when the
 * buffered bytes do not complete a value, so requests that arrived together come out without
 * another read. Scan state lives across calls, so a value split over several reads resumes where
 * the last scan stopped, and it is reset only when a value is handed out. A limit error is never
 * cleared: later calls return it again.
 */
#include "src/admin/request_reader.h"

#include <array>

#include "platform/conn.h"

namespace wayfold::admin {

const platform::Error& ErrRequestTooLarge() {
  static const platform::Error e = platform::Error::New("request too large");
  return e;
}
const platform::Error& ErrRequestTooDeep() {
  static const platform::Error e = platform::Error::New("request nested too deeply");
  return e;
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool endsScalar(char c) {
  return isSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}
}  // namespace

requestScanner::requestScanner(size_t maxSize, size_t maxDepth)
    : maxSize_(maxSize), maxDepth_(maxDepth) {}

void requestScanner::feed(std::span<const uint8_t> bytes) {
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool requestScanner::scan(bool atEOF) {
  while (pos_ < buf_.size()) {
    const char c = buf_[pos_];
    if (!started_) {
      if (isSpace(c)) {
        // Leading white space is dropped so that it never counts against the size limit.
        buf_.erase(0, pos_ + 1);
        pos_ = 0;
        continue;
      }
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else {
        scalar_ = true;
      }
      // Taken whatever it is: a stray ',' or ']' starts a scalar, so a value is never empty and
      // the scan always moves on.
      ++pos_;
      if (!scalar_ && !inString_ && depth_ == 0) return true;
      continue;
    }
    if (pos_ >= maxSize_) {
      limit_ = ErrRequestTooLarge();
      return false;
    }
    if (scalar_) {
      if (endsScalar(c)) return true;  // the delimiter belongs to what follows
      ++pos_;
      continue;
    }
    ++pos_;
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) return true;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (++depth_ > maxDepth_) {
        limit_ = ErrRequestTooDeep();
        return false;
      }
    } else if (c == '}' || c == ']') {
      // Only the number of open brackets is tracked, not their kind: [{}] goes 1, 2, 1, 0 and ends
      // there, and [} would end too.
      if (--depth_ == 0) return true;
    }
  }
  if (started_ && pos_ > maxSize_) limit_ = ErrRequestTooLarge();
  // A bare number such as 12 has no closing mark, so the end of the stream completes it; an open
  // string or bracket stays incomplete.
  return atEOF && scalar_ && pos_ > 0;
}

bool requestScanner::next(bool atEOF, platform::Result<std::string>* out) {
  if (!limit_ && scan(atEOF)) {
    out->value = buf_.substr(0, pos_);
    out->err = {};
    buf_.erase(0, pos_);
    // A long request leaves a large buffer behind; keep-alive clients then hold only what they
    // still have to be answered for.
    if (buf_.capacity() > 4096 && buf_.size() < buf_.capacity() / 4) buf_.shrink_to_fit();
    pos_ = 0;
    started_ = inString_ = escape_ = scalar_ = false;
    depth_ = 0;
    return true;
  }
  if (limit_) {
    *out = {{}, limit_};
    return true;
  }
  if (!atEOF) return false;
  *out = {{}, started_ ? platform::ErrUnexpectedEOF() : platform::ErrEOF()};
  return true;
}

requestReader::requestReader(readFunc read, size_t maxSize, size_t maxDepth)
    : read_(std::move(read)), scanner_(maxSize, maxDepth) {}

platform::Result<std::string> requestReader::next() {
  platform::Result<std::string> out;
  for (;;) {
    if (scanner_.next(false, &out)) return out;
    std::array<uint8_t, 4096> chunk;
    auto r = read_(chunk);
    if (r.err.Is(platform::ErrEOF())) {
      // With true the scanner always fills out: a last bare scalar, ErrEOF or ErrUnexpectedEOF.
      scanner_.next(true, &out);
      return out;
    }
    if (r.err) return {{}, r.err};
    scanner_.feed(std::span(chunk.data(), r.value));
  }
}

}  // namespace wayfold::admin
