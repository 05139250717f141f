#include "os/uuid.hpp"

#include <uuid/uuid.h>

#include <array>

namespace hoshipal::os {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return {text.data(), 36};
}

}  // namespace hoshipal::os
