#pragma once

// What the display lets the window do, and its input shape (GTK 3). Called on the UI
// thread only.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "input_region.hpp"

namespace hoshipal::shell {

// The window's display: see capabilities_of.
[[nodiscard]] DisplayCapabilities display_capabilities(GtkWidget* widget);

// Sets the toplevel's input shape; nullopt gives the whole window back. GTK keeps the
// shape across unmapping and mapping (the tray hides and shows the window).
void apply_input_region(GtkWidget* window, const std::optional<std::vector<RegionRect>>& rects);

}  // namespace hoshipal::shell
