#pragma once
// X11 has no permission gate in front of synthesized input: the program is always trusted.
#include "platform/accessibility.h"

namespace mirelo::platform::linux_layer {

class X11Accessibility : public Accessibility {
 public:
  bool trusted() override;
  void prompt() override;
};

}  // namespace mirelo::platform::linux_layer
