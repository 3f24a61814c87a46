/*
 * Reads Hjson or JSON text into an ordered tree and writes such a tree back as Hjson. Reading is a
 * recursive descent over one text view: the readers of values, members, arrays and strings advance
 * a shared byte position, return false on failure and leave the first error in the parser. Strings
 * are repaired to valid UTF-8 before they are handed out. Writing walks the tree with the current
 * indentation and asks two predicates whether a string can stand bare; the one for values runs the
 * quoteless reader itself, so both directions stay in agreement.
 */
#include "platform/hjson.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "platform/utf8.h"

namespace wayfold::platform {

namespace {

// Objects and arrays nested deeper than this are refused, so hostile input cannot exhaust the
// stack.
constexpr int kMaxDepth = 512;

bool IsPunctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// Checks the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view s, bool* integral) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  *integral = true;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero ends the integer part. For "012" the scan stops at index 1, the final `i == n`
  // test fails, and the reader keeps the text as a string.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    *integral = false;
    ++i;
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    *integral = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == n;
}

// The value of a number literal, or none when the text is no number or its value is not finite.
std::optional<Json> NumberValue(std::string_view s) {
  bool integral = false;
  if (!IsNumberText(s, &integral)) return std::nullopt;
  // Negative literals go to the signed type and the rest to the unsigned one, which keeps values
  // up to 18446744073709551615 exact. One more is out of range for from_chars and falls through to
  // the double below.
  if (integral) {
    if (s[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Json(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Json(v);
    }
  }
  // strtod needs a terminated string, which a view does not promise. A literal such as 1e999
  // overflows to infinity and yields none, so the quoteless reader treats it as a string.
  const std::string copy(s);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return Json(d);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Every string the reader returns is valid UTF-8: each byte that does not start a valid sequence
// becomes U+FFFD, so both written forms carry the same text.
void MakeValidUTF8(std::string* s) {
  // The first pass only measures the valid prefix, so a string that is already valid returns
  // without being rebuilt.
  std::size_t i = 0;
  while (i < s->size()) {
    const std::size_t n = UTF8SequenceLength(std::string_view(*s).substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == s->size()) return;
  std::string out(s->substr(0, i));
  while (i < s->size()) {
    const std::size_t n = UTF8SequenceLength(std::string_view(*s).substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte lets a valid sequence start right after a bad one: "y\x80z" keeps
      // its z.
      ++i;
    } else {
      out.append(*s, i, n);
      i += n;
    }
  }
  *s = std::move(out);
}

class Parser {
 public:
  // The parser keeps a view, so the text must outlive it. Skipping the byte-order mark moves only
  // the position; error columns still count its three bytes.
  explicit Parser(std::string_view text) : s_(text) {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // UTF-8 byte-order mark
  }

  Error Parse(Json* out) {
    if (!SkipSpace()) return err_;
    Json v;
    bool ok;
    if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
      ok = ParseValue(&v, 0);
    } else {
      // A root object without braces; failing that, a single value.
      const std::size_t start = pos_;
      ok = ParseMembers(&v, /*braces=*/false, 0);
      if (!ok) {
        // Members fail only when some text is left, so `s_[start]` is in range. The error is saved
        // and `err_` cleared because FailAt ignores any later failure while one is held.
        const Error members_err = err_;
        pos_ = start;
        err_ = {};
        Json single;
        // A quoteless string would swallow any broken document; keep the object's error then.
        const bool quoted = s_[start] == '"' || s_[start] == '\'';
        // The single value must use up the whole text. For `42` the member reader hits the end of
        // input inside a key, then this second attempt reads the number and succeeds.
        if (ParseValue(&single, 0) && SkipSpace() && pos_ >= s_.size() &&
            (quoted || !single.is_string())) {
          *out = std::move(single);
          return {};
        }
        *out = nullptr;
        return members_err;
      }
    }
    if (!ok) {
      *out = nullptr;
      return err_;
    }
    if (!SkipSpace()) {
      *out = nullptr;
      return err_;
    }
    // The form without braces succeeds only at the end of the input, so this test can fail only
    // after a bracketed root, as in `{ a: 1 } x`.
    if (pos_ < s_.size()) {
      *out = nullptr;
      Fail("unexpected text after the end of the document");
      return err_;
    }
    *out = std::move(v);
    return {};
  }

  // Reads a quoteless value starting at pos_: true, false, null, a number, or the rest of the line.
  bool ParseQuoteless(Json* out) {
    // The byte at `pos_` must not be a blank, or the trimmed word could be empty where `word[0]`
    // is read. ParseValue skips space first, and HjsonValueNeedsQuotes turns away a leading space
    // before it calls.
    const std::size_t start = pos_;
    if (pos_ >= s_.size()) return Fail("unexpected end of input where a value was expected");
    if (IsPunctuator(s_[pos_])) {
      return Fail(
          fmt::format("found '{}' where a value was expected (quote the string?)", s_[pos_]));
    }
    // Only the first stop can end a literal: past it the text holds a character (",}]#/") that no
    // literal contains, so later stops need no check (which keeps long lines linear).
    bool checked = false;
    for (std::size_t p = start + 1;; ++p) {
      const bool eol = p >= s_.size() || s_[p] == '\n' || s_[p] == '\r';
      const bool stop =
          eol || s_[p] == ',' || s_[p] == '}' || s_[p] == ']' || s_[p] == '#' ||
          (s_[p] == '/' && p + 1 < s_.size() && (s_[p + 1] == '/' || s_[p + 1] == '*'));
      // Once the first stop has failed to yield a literal, only the line end matters. "1, # x"
      // stops at the comma with the number 1, while "1 x, y" fails there as a number and becomes
      // the string "1 x, y".
      if (!stop || (checked && !eol)) continue;
      const std::string_view word = TrimRight(s_.substr(start, p - start));
      if (checked) {
        std::string str(word);
        MakeValidUTF8(&str);
        *out = std::move(str);
        // The position stays on the line break, or at the end of the input, and the caller's
        // SkipSpace moves past it.
        pos_ = p;
        return true;
      }
      checked = true;
      if (word == "true" || word == "false" || word == "null") {
        *out = word == "null" ? Json(nullptr) : Json(word == "true");
        pos_ = p;
        return true;
      }
      if (word[0] == '-' || (word[0] >= '0' && word[0] <= '9')) {
        if (auto n = NumberValue(word)) {
          *out = std::move(*n);
          pos_ = p;
          return true;
        }
      }
      if (eol) {
        std::string str(word);
        MakeValidUTF8(&str);
        *out = std::move(str);
        pos_ = p;
        return true;
      }
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  // Returning false lets a reader report and leave in one statement.
  bool Fail(std::string what) { return FailAt(pos_, std::move(what)); }
  bool FailAt(std::size_t at, std::string what) {
    // The first error wins, so a caller higher up cannot replace the precise position with a
    // vaguer one. Line and column are counted from the start of the text on failure only, which
    // spares the readers any bookkeeping; columns count bytes, not characters.
    if (err_) return false;
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    err_ = Error::New(fmt::format("hjson: line {}, column {}: {}", line, col, what));
    return false;
  }

  // Skips white space and comments; false on an unterminated block comment.
  bool SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated /* comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool ParseValue(Json* out, int depth) {
    if (!SkipSpace()) return false;
    if (pos_ >= s_.size()) return Fail("unexpected end of input where a value was expected");
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // `depth` counts the brackets already open around this value. With the limit at 512, the
      // 512th level is entered with depth 511 and the 513th is refused. A root without braces
      // starts its members at 0 and so does not count as a level.
      if (depth >= kMaxDepth) return Fail("objects and arrays nested too deeply");
      if (c == '{') return ParseMembers(out, /*braces=*/true, depth + 1);
      return ParseArray(out, depth + 1);
    }
    if (c == '"') {
      std::string str;
      if (!ParseQuoted(&str, '"')) return false;
      *out = std::move(str);
      return true;
    }
    if (c == '\'') {
      std::string str;
      // Triple quotes must be tested first, because the plain reader would take the first two as
      // an empty string.
      if (s_.substr(pos_, 3) == "'''") {
        if (!ParseMultiline(&str)) return false;
      } else if (!ParseQuoted(&str, '\'')) {
        return false;
      }
      *out = std::move(str);
      return true;
    }
    return ParseQuoteless(out);
  }

  // Reads members up to the closing brace, or up to the end of the input when `braces` is false.
  // With braces, `pos_` must stand on the '{'; its place is kept so that a missing '}' is reported
  // where the object began.
  bool ParseMembers(Json* out, bool braces, int depth) {
    const std::size_t open = pos_;
    if (braces) ++pos_;
    *out = Json::object();
    std::unordered_map<std::string, std::size_t> index;
    for (;;) {
      if (!SkipSpace()) return false;
      if (pos_ >= s_.size()) {
        if (!braces) return true;
        return FailAt(open, "'{' is never closed (missing '}')");
      }
      if (s_[pos_] == '}') {
        if (!braces) return Fail("'}' without a matching '{'");
        ++pos_;
        return true;
      }
      std::string key;
      if (!ParseKey(&key)) return false;
      if (!SkipSpace()) return false;
      if (pos_ >= s_.size() || s_[pos_] != ':')
        return Fail(fmt::format("expected ':' after key \"{}\"", key));
      ++pos_;
      Json value;
      if (!ParseValue(&value, depth)) return false;
      // The ordered map searches linearly; an index keeps objects with many keys linear.
      auto& members = out->get_ref<Json::object_t&>();
      // `try_emplace` copies the key, which leaves the original intact for the move below. For the
      // keys b, a, b the index holds b at 0 and a at 1; the second b is not fresh and overwrites
      // the value in slot 0.
      const auto [it, fresh] = index.try_emplace(key, members.size());
      if (fresh) {
        // Going through the underlying container bypasses the map's own duplicate search. That is
        // sound only because `index` has just shown the key to be new, so every insertion here
        // must also go through the index.
        members.Container::emplace_back(std::move(key), std::move(value));
      } else {
        members.Container::operator[](it->second).second = std::move(value);
      }
      if (!SkipSpace()) return false;
      // At most one comma is taken after a value. In `a: 1,, b: 2` the second one reaches ParseKey
      // and is refused as a punctuator.
      if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
    }
  }

  bool ParseArray(Json* out, int depth) {
    // Kept for the unclosed-array error, which points at the '[' rather than at the end of the
    // input.
    const std::size_t open = pos_;
    ++pos_;
    *out = Json::array();
    for (;;) {
      if (!SkipSpace()) return false;
      if (pos_ >= s_.size()) return FailAt(open, "'[' is never closed (missing ']')");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      Json value;
      if (!ParseValue(&value, depth)) return false;
      out->push_back(std::move(value));
      if (!SkipSpace()) return false;
      // After a trailing comma the loop returns to the ']' test, so `[1, 2, 3,]` holds three
      // elements and no null.
      if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
    }
  }

  bool ParseKey(std::string* key) {
    // The caller has checked that a byte is left. A bare key runs to the ':' and may hold '#' or
    // '/' after its first character; white space or another punctuator ends it.
    const char c = s_[pos_];
    if (c == '"' || c == '\'') return ParseQuoted(key, c);
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char k = s_[pos_];
      if (k == ':') break;
      if (k == ' ' || k == '\t' || k == '\n' || k == '\r') {
        const std::size_t word_end = pos_;
        // Space and comments may stand between a bare key and its colon. `word_end` remembers
        // where the key stopped, both to cut the key and to place the error: in "  a 1" it is
        // column 4, just after the a.
        if (!SkipSpace()) return false;
        if (pos_ < s_.size() && s_[pos_] == ':') {
          *key = std::string(s_.substr(start, word_end - start));
          MakeValidUTF8(key);
          return true;
        }
        return FailAt(word_end,
                      "a key without quotes must not contain white space, or ':' is missing");
      }
      if (IsPunctuator(k)) return Fail(fmt::format("found '{}' in a key (quote the key?)", k));
      ++pos_;
    }
    if (pos_ >= s_.size()) return Fail("unexpected end of input in a key");
    if (pos_ == start) return Fail("expected a key before ':'");
    *key = std::string(s_.substr(start, pos_ - start));
    MakeValidUTF8(key);
    return true;
  }

  // Expects `pos_` on the first of four hex digits and moves past them only when all four are
  // valid, so an error points at the start of the digits.
  bool ParseHex4(std::uint32_t* v) {
    if (pos_ + 4 > s_.size()) return Fail("bad \\u escape");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + i];
      int d;
      if (h >= '0' && h <= '9')
        d = h - '0';
      else if (h >= 'a' && h <= 'f')
        d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        d = h - 'A' + 10;
      else
        return Fail("bad \\u escape");
      *v = (*v << 4) | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  // Starts on the opening quote and ends just past the closing one. Bytes are collected first and
  // repaired as a whole at the end, since a multi-byte character arrives here one byte at a time.
  bool ParseQuoted(std::string* out, char quote) {
    const std::size_t open = pos_;
    ++pos_;
    out->clear();
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        MakeValidUTF8(out);
        return true;
      }
      if (c == '\n' || c == '\r')
        return FailAt(open, "string is not closed before the end of the line");
      if (c != '\\') {
        out->push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      // A backslash as the very last byte leaves the loop and is reported as an unclosed string.
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\'':
          out->push_back('\'');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!ParseHex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            std::uint32_t lo = 0;
            if (s_.substr(pos_, 2) == "\\u") {
              const std::size_t save = pos_;
              pos_ += 2;
              if (!ParseHex4(&lo)) return false;
              if (lo >= 0xdc00 && lo < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                pos_ = save;
                cp = 0xfffd;
              }
            } else {
              cp = 0xfffd;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            // A low half without a high half before it has no valid UTF-8 form, so it is replaced
            // as well.
            cp = 0xfffd;
          }
          AppendUTF8(cp, out);
          break;
        }
        default:
          // Steps back over the escape letter and the backslash so that the reported column is
          // that of the backslash.
          pos_ -= 2;
          return Fail(fmt::format("unknown escape \\{} in a string", e));
      }
    }
    return FailAt(open, "string is not closed before the end of the input");
  }

  // '''text''': the indentation of the opening quotes is removed from every line, a line break
  // right after the opening quotes and the last line break before the closing ones are dropped.
  bool ParseMultiline(std::string* out) {
    const std::size_t open = pos_;
    std::size_t line_start = s_.rfind('\n', pos_ == 0 ? 0 : pos_ - 1);
    line_start = (line_start == std::string_view::npos || pos_ == 0) ? 0 : line_start + 1;
    // Counts all bytes before the quotes on their line, including a key: after `  a: '''` it is 5.
    // SkipIndent removes blanks only, so a larger count never eats text.
    const std::size_t indent = pos_ - line_start;
    pos_ += 3;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      SkipIndent(indent);
    }
    out->clear();
    while (pos_ < s_.size()) {
      if (s_.substr(pos_, 3) == "'''") {
        pos_ += 3;
        // The indentation before the closing quotes was already skipped after the preceding line
        // break, so that break is now last and can be dropped, with its '\r' if it has one.
        // Closing quotes indented deeper than the opening ones leave blanks behind, and the break
        // then stays.
        if (!out->empty() && out->back() == '\n') {
          out->pop_back();
          if (!out->empty() && out->back() == '\r') out->pop_back();
        }
        MakeValidUTF8(out);
        return true;
      }
      const char c = s_[pos_++];
      out->push_back(c);
      if (c == '\n') SkipIndent(indent);
    }
    return FailAt(open, "''' string is not closed before the end of the input");
  }

  void SkipIndent(std::size_t indent) {
    // Stops early at the first other byte, so a line indented less than the quotes loses just the
    // blanks it has. A tab counts as one.
    for (std::size_t i = 0; i < indent && pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t');
         ++i) {
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Holds the first failure. FailAt sets it, and Parse clears it once, before trying a single
  // value.
  Error err_;
};

// ---- Writer ----

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        // The test uses the unsigned byte because a signed char of 0x80 or above would be negative
        // and look like a control character. Such bytes are copied as they are, which keeps
        // multi-byte characters whole.
        if (u < 0x20 || u == 0x7f) {
          *out += fmt::format("\\u{:04x}", u);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

void AppendString(std::string_view s, std::string* out) {
  if (HjsonValueNeedsQuotes(s)) {
    AppendQuoted(s, out);
  } else {
    *out += s;
  }
}

void AppendKey(std::string_view s, std::string* out) {
  if (HjsonKeyNeedsQuotes(s)) {
    AppendQuoted(s, out);
  } else {
    *out += s;
  }
}

void AppendIndent(int indent, std::string* out) {
  out->append(static_cast<std::size_t>(indent), ' ');
}

// Writes `v` from the current position and adds no line feed after it. `indent` is that of the
// line the value starts on: children go two deeper and the closing bracket returns to it. Elements
// are separated by line feeds, not commas, because a quoteless string runs to the end of its line
// and would absorb a comma.
void AppendValue(const Json& v, int indent, std::string* out) {
  switch (v.type()) {
    case Json::value_t::null:
      *out += "null";
      break;
    case Json::value_t::boolean:
      *out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      *out += fmt::format("{}", v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      *out += fmt::format("{}", v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      // Infinities and NaN have no number literal, so they are written as null.
      const double d = v.get<double>();
      *out += std::isfinite(d) ? fmt::format("{}", d) : "null";
      break;
    }
    case Json::value_t::string:
      AppendString(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::array:
      if (v.empty()) {
        *out += "[]";
        break;
      }
      *out += "[\n";
      for (const Json& e : v) {
        AppendIndent(indent + 2, out);
        AppendValue(e, indent + 2, out);
        out->push_back('\n');
      }
      AppendIndent(indent, out);
      out->push_back(']');
      break;
    case Json::value_t::object:
      if (v.empty()) {
        *out += "{}";
        break;
      }
      *out += "{\n";
      for (const auto& [k, e] : v.items()) {
        AppendIndent(indent + 2, out);
        AppendKey(k, out);
        *out += ": ";
        AppendValue(e, indent + 2, out);
        out->push_back('\n');
      }
      AppendIndent(indent, out);
      out->push_back('}');
      break;
    default:  // binary and discarded values have no document form
      *out += "null";
  }
}

}  // namespace

Error ParseHjson(std::string_view text, Json* out) { return Parser(text).Parse(out); }

bool HjsonValueNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  // The reader skips blanks before a value and trims those after it, so a bare string would lose
  // them. Blanks inside it survive.
  if (s.front() == ' ' || s.back() == ' ') return true;
  const char c = s.front();
  if (IsPunctuator(c) || c == '"' || c == '\'' || c == '#') return true;
  if (s.size() >= 2 && c == '/' && (s[1] == '/' || s[1] == '*')) return true;
  // Read it back the way the reader would; anything but the same string needs quotes.
  const std::string line = std::string(s) + "\n";
  // `p` views `line`, which must stay alive until the last use of `p` below.
  Parser p(line);
  Json v;
  if (!p.ParseQuoteless(&v)) return true;
  // "5," reads back as the number 5 and needs quotes, while "5 apples" returns unchanged with the
  // position at 8, its full size. Invalid UTF-8 also ends up quoted, since the reader's
  // replacement characters make the result differ.
  return !v.is_string() || v.get_ref<const std::string&>() != s || p.pos() != s.size();
}

// Decides by characters alone, without a trial read, and is stricter than the reader: `a/b` would
// be accepted bare but is still quoted. Words such as true need no quotes here because keys are
// never read as literals.
bool HjsonKeyNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || IsPunctuator(c) || c == '"' || c == '\'' || c == '#' ||
        c == '/') {
      return true;
    }
  }
  return false;
}

std::string WriteHjson(const Json& value) {
  std::string out;
  // A quoteless string alone would read as the start of a root object: always quote it there.
  if (value.is_string()) {
    AppendQuoted(value.get_ref<const std::string&>(), &out);
    return out;
  }
  AppendValue(value, 0, &out);
  return out;
}

std::string WriteHjsonDocument(const std::vector<HjsonField>& fields) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const HjsonField& f = fields[i];
    // A comment line must not contain a line feed, since only its first part would stand behind
    // the '#'.
    for (const std::string& line : f.comment) {
      out += "  # ";
      out += line;
      out += '\n';
    }
    out += "  ";
    AppendKey(f.key, &out);
    out += ": ";
    // The 2 matches the two spaces written before the key, so a closing bracket lines up with it.
    AppendValue(f.value, 2, &out);
    out += '\n';
    if (!f.comment.empty() && i + 1 < fields.size()) out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace wayfold::platform
