#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return hoshipal::cli::run(args, std::cin, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "hoshipal-cli: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "hoshipal-cli: unexpected failure\n";
  }
  return hoshipal::cli::kExitFailed;
}
