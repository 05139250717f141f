#pragma once

// The GTK backend's handlers for the "app" and "asset" URI schemes (rules in schemes.hpp).

#include <webkit2/webkit2.h>

#include <string>

namespace hoshipal::shell {

// Registers both schemes on `context` and marks them secure and CORS-enabled.
// `page_resource_prefix` is the GResource path holding the page files; the string is
// copied.
void register_schemes(WebKitWebContext* context, const std::string& page_resource_prefix);

}  // namespace hoshipal::shell
