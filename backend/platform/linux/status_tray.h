#pragma once
// The tray icon as a GtkStatusIcon (XEmbed system tray).
#include "platform/tray.h"

namespace mirelo::linux_shell {

class StatusIconTrayFactory : public platform::TrayFactory {
 public:
  std::expected<std::unique_ptr<platform::Tray>, std::string> create(platform::TraySpec spec) override;
};

/// The icon's place on screen (for tests that click it); false when it is not embedded.
bool status_icon_geometry(const platform::Tray& tray, int& x, int& y, int& width, int& height);

}  // namespace mirelo::linux_shell
