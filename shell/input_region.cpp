/*
 * Checks the rectangles the page reports as clickable and converts them to whole pixels, and works
 * out from a display's class name what the window can do there. Each rectangle goes through type,
 * range and sign checks before any rounding, and one bad entry fails the whole list, so a caller
 * never gets a partial region.
 */
#include "input_region.hpp"

#include <cmath>

namespace hoshipal::shell {
namespace {

constexpr const char* kOp = "window.setInputRegion: ";
// Far beyond any screen, and well inside int.
constexpr double kMaxCoordinate = 1'000'000;

std::expected<double, std::string> coordinate(const Json& rect, const char* key, std::size_t index) {
  const auto it = rect.find(key);
  const std::string where = "rects[" + std::to_string(index) + "]." + key;
  if (it == rect.end() || !it->is_number()) return std::unexpected(kOp + where + " must be a number");
  const double v = it->get<double>();
  // The bound keeps the later casts to int defined: an edge is at most 1,000,000 + 1,000,000 =
  // 2,000,000.
  if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate) {
    return std::unexpected(kOp + where + " is out of range");
  }
  return v;
}

}  // namespace

DisplayCapabilities capabilities_of(std::string_view display_type, bool input_shapes) {
  DisplayCapabilities c;
  if (display_type == "GdkX11Display") {
    c.backend = "x11";
  } else if (display_type == "GdkWaylandDisplay") {
    c.backend = "wayland";
  } else {
    // An unrecognised backend keeps its class name and gets neither stacking nor placement, as
    // both below require "x11".
    c.backend = std::string(display_type);
  }
  c.input_region = input_shapes;
  c.always_on_top = c.backend == "x11";
  c.position = c.backend == "x11";
  return c;
}

std::expected<std::optional<std::vector<RegionRect>>, std::string> input_region_argument(const Json& args) {
  if (!args.is_object()) return std::unexpected(std::string(kOp) + "the arguments must be an object");
  const auto rects = args.find("rects");
  // An empty optional means the whole window, which differs from an empty list: that one is a
  // region where no click lands.
  if (rects == args.end() || rects->is_null()) return std::optional<std::vector<RegionRect>>();
  if (!rects->is_array()) return std::unexpected(std::string(kOp) + "`rects` must be an array or null");
  if (rects->size() > kMaxRegionRects) {
    return std::unexpected(std::string(kOp) + "at most " + std::to_string(kMaxRegionRects) +
                           " rectangles, got " + std::to_string(rects->size()));
  }
  std::vector<RegionRect> out;
  out.reserve(rects->size());
  for (std::size_t i = 0; i < rects->size(); ++i) {
    const Json& r = (*rects)[i];
    if (!r.is_object()) {
      return std::unexpected(kOp + std::string("rects[") + std::to_string(i) + "] must be an object");
    }
    const auto x = coordinate(r, "x", i);
    if (!x) return std::unexpected(x.error());
    const auto y = coordinate(r, "y", i);
    if (!y) return std::unexpected(y.error());
    const auto w = coordinate(r, "width", i);
    if (!w) return std::unexpected(w.error());
    const auto h = coordinate(r, "height", i);
    if (!h) return std::unexpected(h.error());
    if (*w < 0 || *h < 0) {
      return std::unexpected(kOp + std::string("rects[") + std::to_string(i) + "] has a negative size");
    }
    const double left = std::floor(*x);
    const double top = std::floor(*y);
    // Rounds the far edge, not the size. With x 10.7 and width 5.5 the edge 16.2 becomes 17,
    // giving 10 to 17; rounding the width alone to 6 would stop at 16 and lose a pixel.
    const double right = std::ceil(*x + *w);
    const double bottom = std::ceil(*y + *h);
    // Tests the size as given, because rounding could give an empty rectangle area: x 10.5 with
    // width 0 would become one pixel wide.
    if (*w == 0 || *h == 0) continue;
    out.push_back(RegionRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                             static_cast<int>(bottom - top)});
  }
  return std::optional<std::vector<RegionRect>>(std::move(out));
}

}  // namespace hoshipal::shell
