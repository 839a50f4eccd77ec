#pragma once
// Windows that keep the shape of what they draw when no compositing manager runs.
typedef struct _GtkWindow GtkWindow;

namespace mirelo::linux_shell {

/// Without a compositor the transparent parts of a window show as black. From then on, while no
/// compositor runs, the window's X bounding shape follows the opaque part of what it draws (more
/// than half opaque); while one runs the window has no shape of its own. Follows the compositor
/// coming and going for as long as the window lives.
void follow_drawn_shape(GtkWindow* window);

}  // namespace mirelo::linux_shell
