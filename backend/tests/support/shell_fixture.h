#pragma once
// An App on fakes with a settings store, for the shell's unit tests.
#include <memory>

#include "app.h"
#include "config.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_shortcuts.h"
#include "platform/fake/fake_system.h"

namespace mirelo::testing {

/// A monitor at (x, y) of the given physical size whose work area starts `top_inset` lower.
platform::Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             double scale = 1.0, std::uint32_t top_inset = 0);

struct ShellFixture {
  fake::FakeShell shell;
  fake::FakeTrayFactory tray;
  fake::FakeAutoStart autostart;
  fake::FakeLauncher launcher;
  fake::FakeAudioHost audio;
  fake::FakeShortcuts shortcuts;
  std::unique_ptr<App> app;
  std::shared_ptr<ConfigStore> config;

  /// `with_config`: register a settings store, as setup_app does.
  explicit ShellFixture(bool with_config = true);
  fake::FakeWindow& window() { return *shell.main; }
};

}  // namespace mirelo::testing
