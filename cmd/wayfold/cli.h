// The program's command line: flags, logger set-up and the configuration-only modes.
//
// Run performs the whole start-up of one invocation and returns the exit status. Results of the
// configuration-only modes go to `out`, usage and fatal errors to `err`; the stdout logger writes
// to the descriptor `log_fd`. Run is called once per process (it uses no global state of its own,
// so tests may call it repeatedly).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace wayfold::cli {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int log_fd = 1;
};

// `args` holds the program path first, then the arguments.
int Run(const std::vector<std::string>& args, Streams io);

// Build information, set when the program is built (WAYFOLD_BUILD_NAME, WAYFOLD_BUILD_VERSION);
// each reads "unknown" when the build leaves it empty, as the default build does.
std::string_view BuildInfoOrUnknown(std::string_view value);
std::string_view BuildName();
std::string_view BuildVersion();

}  // namespace wayfold::cli
