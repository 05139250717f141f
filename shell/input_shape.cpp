#include "input_shape.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <memory>

namespace hoshipal::shell {

DisplayCapabilities display_capabilities(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  // The class name rather than GDK_IS_X11_DISPLAY / GDK_IS_WAYLAND_DISPLAY: those need the
  // backends' own headers (and Wayland's) for one comparison. Input shapes: on X11 only with
  // the Shape extension's input shapes (1.1); on Wayland always.
  return capabilities_of(G_OBJECT_TYPE_NAME(display), gdk_display_supports_input_shapes(display) != FALSE);
}

void apply_input_region(GtkWidget* window, const std::optional<std::vector<RegionRect>>& rects) {
  // On Wayland the input region is surface state that takes effect with the surface's next commit,
  // and GTK commits only when it draws a frame: without one (a page at rest) the compositor kept
  // the old region until something else was drawn, and the first click after an overlay opened
  // could pass through it. A frame for the window commits the new region at once.
  gtk_widget_queue_draw(window);
  if (!rects) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  const std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)> region(cairo_region_create(),
                                                                                cairo_region_destroy);
  for (const RegionRect& r : *rects) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region.get(), &rect);
  }
  gtk_widget_input_shape_combine_region(window, region.get());  // copies the region
}

}  // namespace hoshipal::shell
