#include "platform/linux/accessibility.h"

namespace mirelo::platform::linux_layer {

bool X11Accessibility::trusted() { return true; }

// Nothing to ask for: any X client may post XTest events.
void X11Accessibility::prompt() {}

}  // namespace mirelo::platform::linux_layer
