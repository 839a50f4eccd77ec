#pragma once
// The platform services the core talks to. main() fills this with the Linux layer; tests with fakes.
namespace mirelo::platform {

class Shell;
class CredentialStore;
class AudioHost;
class GlobalShortcuts;
class Pasteboard;
class KeySynth;
class Accessibility;
class AutoStart;
class Launcher;
class TrayFactory;

/// Non-owning; every service outlives the App that uses it.
struct Platform {
  Shell* shell = nullptr;
  CredentialStore* credentials = nullptr;
  AudioHost* audio = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  Pasteboard* pasteboard = nullptr;
  /// The primary selection, which xterm-style terminals paste; none where the platform has none.
  Pasteboard* selection = nullptr;
  KeySynth* keys = nullptr;
  Accessibility* accessibility = nullptr;
  AutoStart* autostart = nullptr;
  Launcher* launcher = nullptr;
  TrayFactory* tray = nullptr;
};

}  // namespace mirelo::platform
