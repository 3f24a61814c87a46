// Command-line flags in the customary single-dash style.
//
// A flag is written "-name" or "--name", with its value after "=" or as the next argument; a
// boolean flag given without "=" is true and never takes the next argument. Parsing stops at the
// first argument that is not a flag (or after "--"); the rest are left in Args(). Repeating a flag
// sets it again (list-like values append).
//
// On "-h" or "-help" (unless defined), Parse prints "Usage of <program>:" and the flag list to the
// error stream and reports kHelp (exit status 0). On an unknown flag, a missing or a bad value it
// prints the error line, then the usage, and reports kError (exit status 2).
//
// A FlagSet is not thread-safe; the pointers it returns stay valid for its lifetime.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace wayfold::platform {

// A flag's value with its own parser (the flag parser calls Set once per occurrence).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  // The text form; the default is shown in the usage when it is not empty.
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
  // The word shown after the flag name in the usage ("string", "value"; none for booleans).
  virtual std::string TypeWord() const { return "value"; }
};

class FlagSet {
 public:
  enum class ParseStatus { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  bool* Bool(const std::string& name, bool def, std::string usage);
  std::string* String(const std::string& name, std::string def, std::string usage);
  // Registers a value owned by the caller.
  void Var(FlagValue* value, const std::string& name, std::string usage);

  ParseStatus Parse(std::span<const std::string> args, std::ostream& err);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <program>:" and the flag list.
  void PrintUsage(std::ostream& out) const;
  // The flag list: per flag in name order "  -name[ type]\n    \t<usage>[ (default ...)]\n".
  void PrintDefaults(std::ostream& out) const;

  static int ExitStatus(ParseStatus s) { return s == ParseStatus::kError ? 2 : 0; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value = nullptr;
    std::string def;  // the text form at definition time
    bool set = false;
  };
  void Define(FlagValue* value, const std::string& name, std::string usage);
  Error ParseOne(std::span<const std::string> args, std::size_t* i, bool* stop, bool* help);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::deque<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> rest_;
};

// Text in double quotes with escapes: \" \\ \n \t etc., other control bytes and bytes that are not
// UTF-8 as \xNN. This is the quoted form used by usage and error messages.
std::string Quote(std::string_view s);

}  // namespace wayfold::platform
