#pragma once
// Start-up: run, the setup hook, and what they compute.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace mirelo {
class App;
namespace platform {
class SingleInstance;
class AppHost;
}  // namespace platform

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8388608;
inline constexpr std::size_t INVOKE_KEY_BYTES = 16;

/// Z85 (ZeroMQ RFC 32); the length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

/// 16 bytes of the system's secure random source as 20 Z85 characters.
std::expected<std::string, std::string> make_invoke_key();

/// HOME + Library/Caches + parakeet-models/parakeet-tdt-0.6b-v3, or "." without HOME.
std::filesystem::path model_dir();

/// Creates the shared state, the window placement and the tray; the first failing step's text.
std::expected<void, std::string> setup_app(App& app);

/// Everything run() drives.
struct Runtime {
  platform::Platform services;
  platform::SingleInstance* single_instance = nullptr;
  platform::AppHost* host = nullptr;
  std::vector<std::string> args;  // this launch's command line, handed to a running instance
  /// Starts what the platform layer runs of its own, once the facilities are built (a launch that
  /// hands over never gets here).
  std::function<void()> start_platform;
};

/// Starts the program and serves until it exits; returns the exit code (0 also for a launch
/// that handed over to a running instance).
int run(Runtime& runtime);

}  // namespace mirelo
