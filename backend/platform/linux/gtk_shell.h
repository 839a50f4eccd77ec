#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the event loop, the main window with its web view,
// the page bridge over the "mirelo" URI scheme, and events to the page.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "context.h"
#include "platform/shell.h"
#include "platform/system.h"

namespace mirelo::linux_shell {

class GtkMainWindow;

struct ShellOptions {
  /// Where the page keeps its local storage; default the application data directory.
  std::optional<std::filesystem::path> web_data_dir;
  /// The files the page is served from; default the build's embedded front end.
  std::span<const EmbeddedFile> files;
  bool use_embedded_files = true;
  /// Where the page's native bridge (a web-process extension) is found; default the folder
  /// "web-extensions" beside the running program. Without it calls go through the URI scheme alone.
  std::optional<std::filesystem::path> web_extensions_dir;
};

class GtkShell : public platform::Shell, public platform::AppHost {
 public:
  explicit GtkShell(ShellOptions options = {});
  ~GtkShell() override;

  // Shell
  void post_main(std::function<void()> fn) override;
  platform::Result<> exit(int code) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  platform::Result<> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  platform::Result<std::filesystem::path> config_dir() override;
  platform::Result<std::filesystem::path> log_dir() override;

  // AppHost
  void install_bridge(std::string invoke_key, std::function<bool(Call)> handler) override;
  std::expected<void, std::string> create_window(const WindowDefinition& definition) override;
  int run_loop(std::function<void()> ready) override;

  /// Initialises GTK on the calling thread, which becomes the main thread; false without a display.
  static bool init_gtk();
  /// Whether the caller is on the thread that runs the event loop.
  static bool on_main_thread();
  /// Runs `fn` on the main thread and waits for it (at once when already there).
  static void run_on_main(const std::function<void()>& fn);

  /// For tests and benchmarks: called on the main thread for every event emitted.
  void set_emit_observer(std::function<void(std::string_view, const nlohmann::ordered_json&)> observer);
  /// The web view of the main window (a WebKitWebView*), or null.
  void* web_view() const;
  /// Called on the main thread once the page has made its first bridge call.
  void set_page_ready_observer(std::function<void()> observer);
  /// For tests: called on the main thread for every bridge call, with whether it came through the
  /// page's native bridge (else the URI scheme).
  void set_call_observer(std::function<void(std::string_view command, bool native)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelo::linux_shell
