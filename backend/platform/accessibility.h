#pragma once

namespace mirelo::platform {

/// Whether the program may post synthetic key events, and asking the user for that right.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool trusted() = 0;
  /// Shows the system's prompt where the platform has one; the answer is not used.
  virtual void prompt() = 0;
};

}  // namespace mirelo::platform
