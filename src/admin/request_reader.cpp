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

requestReader::requestReader(readFunc read, size_t maxSize, size_t maxDepth)
    : read_(std::move(read)), maxSize_(maxSize), maxDepth_(maxDepth) {}

platform::Error requestReader::fill() {
  std::array<uint8_t, 4096> chunk;
  auto r = read_(chunk);
  if (r.err) return r.err;
  buf_.append(reinterpret_cast<const char*>(chunk.data()), r.value);
  return {};
}

bool requestReader::scan(bool atEOF) {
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
      if (--depth_ == 0) return true;
    }
  }
  if (started_ && pos_ > maxSize_) limit_ = ErrRequestTooLarge();
  return atEOF && scalar_ && pos_ > 0;
}

platform::Result<std::string> requestReader::next() {
  for (;;) {
    if (scan(false)) break;
    if (limit_) return {{}, limit_};
    platform::Error e = fill();
    if (e.Is(platform::ErrEOF())) {
      if (scan(true)) break;
      if (!started_) return {{}, platform::ErrEOF()};
      return {{}, platform::ErrUnexpectedEOF()};
    }
    if (e) return {{}, e};
  }
  std::string value = buf_.substr(0, pos_);
  buf_.erase(0, pos_);
  pos_ = 0;
  started_ = inString_ = escape_ = scalar_ = false;
  depth_ = 0;
  return {std::move(value), {}};
}

}  // namespace wayfold::admin
