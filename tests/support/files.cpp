/*
 * Drains the file's stream buffer into a string stream; a failed open contributes no characters.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace hoshipal::testing {

std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace hoshipal::testing
