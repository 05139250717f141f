#pragma once

#include <string>

namespace hoshipal::os {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
[[nodiscard]] std::string new_uuid();

}  // namespace hoshipal::os
