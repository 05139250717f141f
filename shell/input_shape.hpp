#pragma once

// What the display lets the window do, and its input shape (GTK 3). Called on the UI
// thread only.

#include <optional>
#include <string>
#include <vector>

#include "input_region.hpp"

using GtkWidget = struct _GtkWidget;

namespace hoshipal::shell {

struct DisplayCapabilities {
  std::string backend;        // "x11", "wayland" or GDK's own name of another backend
  bool input_region = false;  // clicks can pass through (X Shape extension, Wayland input region)
  bool always_on_top = false;  // the window manager can be asked to keep the window above
  bool position = false;       // the window can be placed and its position read (not on Wayland)
};

[[nodiscard]] DisplayCapabilities display_capabilities(GtkWidget* widget);

// Sets the toplevel's input shape; nullopt gives the whole window back. GTK keeps the
// shape across unmapping and mapping (the tray hides and shows the window).
void apply_input_region(GtkWidget* window, const std::optional<std::vector<RegionRect>>& rects);

}  // namespace hoshipal::shell
