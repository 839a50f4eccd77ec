/*
 * Wires an App to fakes that the fixture owns and sets up the fake main window on one 1920x1080
 * monitor, so a test can call the shell's functions and read back what each fake recorded.
 */
#include "support/shell_fixture.h"

namespace mirelo::testing {

platform::Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                             std::uint32_t top_inset) {
  // With y 0, height 1080 and top_inset 30 the work area starts at 30 and is 1050 high. The inset
  // must not exceed the height, because the subtraction is unsigned.
  return platform::Monitor{"test", {x, y, width, height}, {x, y + std::int32_t(top_inset), width, height - top_inset},
                           scale};
}

ShellFixture::ShellFixture(bool with_config) {
  // The platform holds plain pointers into this fixture, so the fakes must outlive the app; they
  // are declared before it and therefore destroyed after it.
  app = std::make_unique<App>(platform::Platform{
      .shell = &shell, .audio = &audio, .shortcuts = &shortcuts, .autostart = &autostart, .launcher = &launcher,
      .tray = &tray});
  if (with_config) {
    config = std::make_shared<ConfigStore>(shell.config_path / "config.json");
    app->manage(config);
  }
  const auto m = monitor_at(0, 0, 1920, 1080);
  shell.main->monitor = m;
  shell.main->monitors = {m};
}

}  // namespace mirelo::testing
