#pragma once

// The window's input region without any toolkit: where pointer events reach the window,
// as the page reports it (window.setInputRegion). Everywhere else clicks pass through
// to what lies below.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"

namespace hoshipal::shell {

// A rectangle in the window's logical pixels (CSS pixels of the page at zoom 1).
struct RegionRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const RegionRect&) const = default;
};

// What the display lets the window do.
struct DisplayCapabilities {
  std::string backend;         // "x11", "wayland" or GDK's own name of another backend
  bool input_region = false;   // clicks can pass through (X Shape extension, Wayland input region)
  bool always_on_top = false;  // the window manager can be asked to keep the window above
  bool position = false;       // the window can be placed and its position read (not on Wayland)
  bool operator==(const DisplayCapabilities&) const = default;
};

// The capabilities of a GDK display of the class `display_type` ("GdkX11Display",
// "GdkWaylandDisplay", ...) that does or does not support input shapes. Wayland leaves stacking
// and placement to the compositor: keeping a window above and moving it do nothing there, and
// its position reads 0, 0.
[[nodiscard]] DisplayCapabilities capabilities_of(std::string_view display_type, bool input_shapes);

// More rectangles than a coarse silhouette and a few panels ever need.
inline constexpr std::size_t kMaxRegionRects = 512;

// Arguments of window.setInputRegion: {"rects": null | [{"x", "y", "width", "height"}, ...]}.
// null (or no "rects") is the whole window: nothing passes through. Fractional edges are
// rounded outwards, so a rectangle never loses a partly covered pixel; rectangles of no
// area are dropped. Errors name the operation and the offending entry.
[[nodiscard]] std::expected<std::optional<std::vector<RegionRect>>, std::string> input_region_argument(
    const Json& args);

}  // namespace hoshipal::shell
