#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/wayfold/cli.h"
#include "cmd/wayfold/pprof.h"

int main(int argc, char** argv) {
  wayfold::cli::StartProfilingFromEnv();
  const std::vector<std::string> args(argv, argv + argc);
  try {
    return wayfold::cli::Run(args, {std::cin, std::cout, std::cerr, 1});
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; if something does (out of memory), say so plainly.
    std::cerr << "wayfold: " << e.what() << '\n';
    return 1;
  }
}
