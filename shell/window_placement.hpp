#pragma once

// Where the window comes back at the next start, without any toolkit: the position
// saved when it last moved, and the rule that keeps it on a monitor that still exists.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/router.hpp"

namespace hoshipal::shell {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One monitor as the display reports it, in global logical pixels. `area` is the part
// windows may cover (the work area: without panels and docks).
struct Monitor {
  std::string name;  // the output's name ("HDMI-1"); may be empty
  Rect area;
  bool primary = false;
};

// The window's top-left corner and the monitor it was on when it last moved.
struct SavedPlacement {
  std::string monitor;
  Rect monitor_area;  // that monitor's area then, to keep the offset if it is gone
  Point position;
  friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

// The state file's name in the application's data directory.
inline constexpr std::string_view kPlacementFileName = "window-state.json";

[[nodiscard]] Json placement_to_json(const SavedPlacement& placement);
// A file from an older or damaged run reads as nothing: the window then opens where
// the window manager puts it.
[[nodiscard]] std::optional<SavedPlacement> placement_from_json(std::string_view text);

// The monitor a window at `window` belongs to: the one it overlaps most, else none.
[[nodiscard]] const Monitor* monitor_of(const Rect& window, std::span<const Monitor> monitors);

// Where a window of `width` x `height` opens. On the saved monitor (same name) when it still
// exists and the window touches its area there, at the same offset from the area's corner
// (for an unchanged monitor: the saved position), moved just far enough to be fully visible.
// When the monitor is gone or the window would lie off it, at that offset on the primary
// monitor (the first one if none is marked), again moved to be fully visible. A window
// larger than the area keeps its top-left corner in it. Nothing without a saved placement
// or without monitors.
[[nodiscard]] std::optional<Point> restored_position(const std::optional<SavedPlacement>& saved,
                                                     std::span<const Monitor> monitors, int width,
                                                     int height);

}  // namespace hoshipal::shell
