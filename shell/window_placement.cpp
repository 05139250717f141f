/*
 * Saves a window's position as JSON and works out where to put the window when it is restored. The
 * position is stored with the area of its monitor, so restored_position can carry the offset over
 * to a monitor that has moved or changed size. It tries monitors with the saved name first, then
 * the primary one, then the first listed, and clamps the result into the chosen area.
 */
#include "window_placement.hpp"

#include <algorithm>

namespace hoshipal::shell {
namespace {

// Shared area, or 0 when the rectangles are apart or only touch. Both sides are tested because two
// negative ones would multiply to a positive area.
long overlap(const Rect& a, const Rect& b) {
  const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The top-left corner nearest `p` at which a `width` x `height` window lies inside `area`.
Point clamped_into(Point p, const Rect& area, int width, int height) {
  // The area's own corner is the outer bound, so a window wider than the area lines up with its
  // left edge. With x 1900, width 380 and an area from 0 to 1920, the result is 1540.
  p.x = std::max(area.x, std::min(p.x, area.x + area.width - width));
  p.y = std::max(area.y, std::min(p.y, area.y + area.height - height));
  return p;
}

std::optional<int> int_field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Read wide so the range check comes before the narrowing to int.
  const auto v = it->get<long long>();
  // Far beyond any desktop: a damaged file, not a position.
  if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

Json placement_to_json(const SavedPlacement& p) {
  Json j = Json::object();
  j["monitor"] = p.monitor;
  j["monitor_area"] = {{"x", p.monitor_area.x},
                       {"y", p.monitor_area.y},
                       {"width", p.monitor_area.width},
                       {"height", p.monitor_area.height}};
  j["x"] = p.position.x;
  j["y"] = p.position.y;
  return j;
}

std::optional<SavedPlacement> placement_from_json(std::string_view text) {
  // The false turns off exceptions; malformed text gives a discarded value, which the object check
  // rejects.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto monitor = j.find("monitor");
  const auto area = j.find("monitor_area");
  if (monitor == j.end() || !monitor->is_string() || area == j.end() || !area->is_object()) {
    return std::nullopt;
  }
  const auto ax = int_field(*area, "x");
  const auto ay = int_field(*area, "y");
  const auto aw = int_field(*area, "width");
  const auto ah = int_field(*area, "height");
  const auto x = int_field(j, "x");
  const auto y = int_field(j, "y");
  if (!ax || !ay || !aw || !ah || !x || !y || *aw <= 0 || *ah <= 0) return std::nullopt;
  return SavedPlacement{monitor->get<std::string>(), Rect{*ax, *ay, *aw, *ah}, Point{*x, *y}};
}

const Monitor* monitor_of(const Rect& window, std::span<const Monitor> monitors) {
  const Monitor* best = nullptr;
  long best_overlap = 0;
  for (const Monitor& m : monitors) {
    // Strictly greater, so a tie keeps the earlier monitor and a window touching none yields null.
    // The result points into the caller's span.
    if (const long o = overlap(window, m.area); o > best_overlap) {
      best = &m;
      best_overlap = o;
    }
  }
  return best;
}

std::optional<Point> restored_position(const std::optional<SavedPlacement>& saved,
                                       std::span<const Monitor> monitors, int width, int height) {
  if (!saved || monitors.empty()) return std::nullopt;
  // The same offset from the corner of `m`'s area as from the old monitor's corner; for an
  // unchanged monitor that is the saved position itself.
  const auto offset_on = [&](const Monitor& m) {
    // A window saved at x 2020 on an area starting at 1920 has offset 100, so it lands at 100 if
    // that monitor now starts at 0.
    return Point{m.area.x + (saved->position.x - saved->monitor_area.x),
                 m.area.y + (saved->position.y - saved->monitor_area.y)};
  };
  if (!saved->monitor.empty()) {
    for (const Monitor& m : monitors) {
      if (m.name != saved->monitor) continue;
      const Point p = offset_on(m);
      // If the monitor shrank until the offset falls wholly outside it, the search goes on to any
      // other monitor of that name, then to the fallback below.
      if (overlap(Rect{p.x, p.y, width, height}, m.area) > 0) return clamped_into(p, m.area, width, height);
    }
  }
  const auto primary = std::ranges::find_if(monitors, [](const Monitor& m) { return m.primary; });
  // front() relies on the empty check at the top.
  const Monitor& target = primary != monitors.end() ? *primary : monitors.front();
  return clamped_into(offset_on(target), target.area, width, height);
}

}  // namespace hoshipal::shell
