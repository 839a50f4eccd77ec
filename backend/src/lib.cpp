#include "lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include <openssl/rand.h>

#include "app.h"
#include "audio.h"
#include "commands.h"
#include "config.h"
#include "context.h"
#include "engine.h"
#include "eula.h"
#include "hotkey.h"
#include "keychain.h"
#include "logging.h"
#include "model.h"
#include "platform/accessibility.h"
#include "platform/credentials.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "product.h"
#include "remote_config.h"
#include "tray.h"
#include "updater.h"
#include "window.h"

namespace mirelo {
namespace {

constexpr std::string_view TARGET = "mirelo_lib";
constexpr std::string_view Z85_DIGITS =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Ends the process the way an unrecoverable start-up failure does.
[[noreturn]] void fatal(const std::string& message) {
  logging::error(TARGET, "{}", logging::quote(message));
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextThread {
  std::optional<AppContext> context;
};

void* context_thread_main(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "mirelo-context");
  try {
    out->context = generated_context();
  } catch (...) {
    out->context.reset();
  }
  return nullptr;
}

// Builds the context on a thread with a large stack and waits for it.
AppContext create_context() {
  ContextThread result;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE) != 0 ||
      pthread_create(&thread, &attr, &context_thread_main, &result) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*result.context);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                          (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
    char group[5];
    for (int d = 4; d >= 0; --d) {
      group[d] = Z85_DIGITS[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::expected<std::string, std::string> make_invoke_key() {
  std::array<std::uint8_t, INVOKE_KEY_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(std::string("the system's random source failed"));
  return z85_encode(bytes);
}

std::filesystem::path model_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return ".";
  return std::filesystem::path(home) / "Library/Caches" / "parakeet-models/parakeet-tdt-0.6b-v3";
}

std::expected<void, std::string> setup_app(App& app) {
  auto& services = app.platform();

  // 1. Activation policy: the window skips the taskbar and pager by its own definition; X11 has
  //    no application-wide policy to switch.

  // 2. Accessibility prompt, only for an accepted agreement.
  if (services.credentials && services.accessibility) {
    if (auto stored = keychain_get(*services.credentials, EULA_ITEM); stored && eula_accepted(*stored))
      services.accessibility->prompt();
  }

  // 3. Settings.
  auto config_dir = services.shell->config_dir();
  if (!config_dir) return std::unexpected(fmt::format("config path: {}", config_dir.error()));
  app.manage(ConfigStore::load(*config_dir / "config.json"));

  // 4. Model download controller.
  app.manage(std::make_shared<DownloadController>());
  // 5. Pending update.
  app.manage(std::make_shared<PendingUpdate>());
  // 6. Engine state; no model is loaded here, the page asks for it. Its speech process starts
  // now, off the main thread, so that the page's first load finds the libraries loaded.
  auto engine_state = std::make_shared<engine::AppState>(model_dir());
  app.manage(engine_state);
  app.spawn_blocking([engine_state] { engine_state->prepare_speech_process(); });
  // 7. Capture service and its thread.
  auto capture = audio::setup_audio_capture(app);
  if (!capture) fatal(capture.error());
  app.manage(*capture);

  // 8. Hotkey state.
  app.manage(std::make_shared<HotkeyState>());

  // 9. Dictation hotkey with its fallback chain.
  if (auto hotkey = register_startup_hotkey(app); !hotkey) return std::unexpected(hotkey.error());

  // 10. Main window.
  if (auto window = init_main_window(app); !window) return std::unexpected(fmt::format("window init: {}", window.error()));

  // 11. Tray.
  if (auto tray = build_tray(app); !tray) return std::unexpected(fmt::format("tray init: {}", tray.error()));

  // 12. Update check and remote configuration: both sleep 5 s first, nothing waits for them.
  startup_update_check(app);
  fetch_remote_config(app);
  return {};
}

int run(Runtime& runtime) {
  // 1. The bridge's key, drawn before anything else.
  auto key = make_invoke_key();
  if (!key) fatal(key.error());

  // The application and its async runtime (worker threads) come with the build, after the
  // facilities: a launch that hands over starts no thread.
  std::optional<App> app;

  // 2. Facilities, initialised in this order when the application is built. A facility answers
  //    false when this process must end quietly (another instance runs).
  struct Facility {
    const char* name;
    std::function<std::expected<bool, std::string>()> init;
  };
  const std::vector<Facility> facilities = {
      {"single-instance",
       [&]() -> std::expected<bool, std::string> {
         if (!runtime.single_instance) return true;
         return runtime.single_instance->acquire(
             BUNDLE_IDENTIFIER, runtime.args, current_dir(),
             [&app](std::vector<std::string> args, std::string cwd) { on_second_instance(*app, args, cwd); });
       }},
      {"logging",
       [&]() -> std::expected<bool, std::string> {
         auto dir = runtime.services.shell->log_dir();
         if (!dir) return std::unexpected(dir.error());
         auto opened = logging::init(*dir, PRODUCT_NAME);
         if (!opened) return std::unexpected(opened.error());
         return true;
       }},
      // Global shortcuts: nothing registered up front; each shortcut comes with its own handler.
      {"global-shortcut", [] { return std::expected<bool, std::string>(true); }},
      // Start at login: the XDG autostart entry needs no preparation.
      {"autostart", [] { return std::expected<bool, std::string>(true); }},
  };

  // 3-4. Setup hook and command handler.
  auto setup_hook = [&app] { return setup_app(*app); };
  runtime.host->install_bridge(*key, [&app](Call call) { return dispatch_command(*app, std::move(call)); });

  // 5. The context, on the start-up thread.
  const AppContext context = create_context();

  // 6. Build, then run.
  for (const auto& facility : facilities) {
    auto ready = facility.init();
    if (!ready) fatal(fmt::format("error while running the application: {}: {}", facility.name, ready.error()));
    if (!*ready) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  app.emplace(runtime.services);
  if (runtime.start_platform) runtime.start_platform();
  // The keychain's connection (with its key exchange) is made while the window is built, so
  // neither setup's licence check nor the first gate waits for it.
  if (auto* credentials = runtime.services.credentials) app->spawn_blocking([credentials] { credentials->prepare(); });
  const int code = runtime.host->run_loop([&] {
    if (auto window = runtime.host->create_window(context.window); !window)
      fatal(fmt::format("Failed to setup app: {}", window.error()));
    if (auto setup = setup_hook(); !setup)
      fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", setup.error()));
  });
  // Workers may be blocked in long waits; nothing built here is torn down before the process ends.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace mirelo
