#include <iostream>
#include <string>
#include <vector>

#include "cmd/wayfold/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  const std::vector<std::string> args(argv, argv + argc);
  return wayfold::cli::Run(args, {std::cin, std::cout, std::cerr, 1});
}
