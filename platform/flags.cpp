/*
 * Turns command-line arguments into typed values and prints the usage text. Defining a flag files
 * its value object under its name; Parse then calls ParseOne repeatedly, which moves a shared
 * index along the arguments and hands each value text to FlagValue::Set. Callers read results
 * through pointers into those objects, so flags must be defined before Parse runs. Values made by
 * Bool and String belong to the set, while those given to Var stay with the caller.
 */
#include "platform/flags.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace wayfold::platform {

namespace {

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  // Only these exact spellings pass; "yes" or "tRUE" is an error and leaves the old value in
  // place.
  Error Set(std::string_view t) override {
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      v_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      v_ = false;
    } else {
      return Error::New("parse error");
    }
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string TypeWord() const override { return ""; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  // Accepts every text, the empty one included, so "-name=" sets an empty string.
  Error Set(std::string_view t) override {
    v_ = std::string(t);
    return {};
  }
  std::string String() const override { return v_; }
  std::string TypeWord() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 is treated as a malformed sequence: that single byte is escaped and scanning
      // resumes at the next one.
      const std::size_t n = UTF8SequenceLength(s.substr(i));
      if (n > 0) {
        out += s.substr(i, n);
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      // `i` has already moved here, so the shared increment at the end of the loop must be
      // skipped.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void FlagSet::Define(FlagValue* value, const std::string& name, std::string usage) {
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.value = value;
  // Taken now, because Parse may overwrite the value and the usage must still show the default.
  // Defining a name again replaces its entry.
  f.def = value->String();
  flags_[name] = std::move(f);
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = v->ptr();
  Define(v.get(), name, std::move(usage));
  // Moves ownership only; the object stays where it is on the heap, so `p` and the pointer stored
  // by Define remain valid.
  owned_.push_back(std::move(v));
  return p;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  std::string* p = v->ptr();
  Define(v.get(), name, std::move(usage));
  owned_.push_back(std::move(v));
  return p;
}

void FlagSet::Var(FlagValue* value, const std::string& name, std::string usage) {
  // Nothing goes into owned_, so the caller must keep `value` alive for as long as this set may
  // parse or print.
  Define(value, name, std::move(usage));
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// Consumes at most one flag with its value and advances `*i` past what it used. It only ever sets
// `*stop` and `*help` to true, so the caller must clear them first.
Error FlagSet::ParseOne(std::span<const std::string> args, std::size_t* i, bool* stop, bool* help) {
  const std::string& s = args[*i];
  // A lone "-" or a plain word ends the flags without advancing `*i`, so it stays among the
  // remaining arguments; "--" is dropped.
  if (s.size() < 2 || s[0] != '-') {
    *stop = true;
    return {};
  }
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++*i;
      *stop = true;
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::New(fmt::format("bad flag syntax: {}", s));
  }
  // Stepping past the flag now makes `args[*i]` the candidate for its value below.
  ++*i;
  bool has_value = false;
  std::string value;
  // Splits at the first "=": "level=a=b" gives the name "level" and the value "a=b".
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup fails, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      *help = true;
      return {};
    }
    return Error::New(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = it->second;
  if (f.value->IsBool() && !has_value) {
    value = "true";
    has_value = true;
  }
  if (!has_value && *i < args.size()) {
    // The next argument is taken whatever it looks like: "-name -on" sets name to "-on".
    value = args[*i];
    ++*i;
    has_value = true;
  }
  if (!has_value) return Error::New(fmt::format("flag needs an argument: -{}", name));
  if (Error e = f.value->Set(value)) {
    return Error::New(
        fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e.text()));
  }
  f.set = true;
  return {};
}

FlagSet::ParseStatus FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  std::size_t i = 0;
  // Clears only the leftovers; values and `set` marks from an earlier call persist. After help or
  // an error the list stays empty, though flags handled before that point keep their new values.
  rest_.clear();
  while (i < args.size()) {
    bool stop = false, help = false;
    if (Error e = ParseOne(args, &i, &stop, &help)) {
      err << e.text() << '\n';
      PrintUsage(err);
      return ParseStatus::kError;
    }
    if (help) {
      PrintUsage(err);
      return ParseStatus::kHelp;
    }
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseStatus::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const std::string type = f.value->TypeWord();
    if (!type.empty()) line += " " + type;
    line += "\n    \t" + f.usage;
    if (f.value->IsBool()) {
      if (f.def == "true") line += " (default true)";
    } else if (!f.def.empty()) {
      // Quoting depends on the type word, so any value type that answers "string" gets a quoted
      // default.
      line += type == "string" ? fmt::format(" (default {})", Quote(f.def))
                               : fmt::format(" (default {})", f.def);
    }
    out << line << '\n';
  }
}

}  // namespace wayfold::platform
