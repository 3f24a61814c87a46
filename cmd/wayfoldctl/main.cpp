/*
 * Runs the client on the process's arguments and standard streams, turning an escaped standard
 * exception into exit status 1.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/wayfoldctl/ctl.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    return wayfold::ctl::Run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "wayfoldctl: " << e.what() << '\n';
    return 1;
  }
}
