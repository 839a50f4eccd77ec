#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/secret_store.h"
#include "platform/linux/status_tray.h"
#include "platform/linux/system_services.h"
#include "platform/linux/x11_shortcuts.h"
#include "platform/linux/xtest_keys.h"

namespace {

// A closed standard stream would otherwise be reused by the next file opened.
void connect_closed_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == -1) {
      int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null != -1 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  connect_closed_streams();

  // The Linux layer; every service outlives run(), which never returns while the program runs.
  // Building them starts nothing: threads, event filters and main-loop work begin on first use or
  // when run() starts the platform, so a launch that only hands over runs none of it.
  mirelo::linux_shell::GtkShell shell;
  mirelo::linux_shell::StatusIconTrayFactory tray;
  mirelo::linux_shell::UnixSingleInstance single_instance;
  mirelo::linux_shell::XdgAutoStart autostart;
  mirelo::linux_shell::XdgLauncher launcher;

  mirelo::platform::linux_layer::X11Shortcuts shortcuts;
  mirelo::platform::linux_layer::GtkPasteboard pasteboard;
  mirelo::platform::linux_layer::GtkPasteboard selection({}, mirelo::platform::linux_layer::Selection::Primary);
  mirelo::platform::linux_layer::XTestKeys keys([&shortcuts] { return shortcuts.grab_active(); });
  mirelo::platform::linux_layer::X11Accessibility accessibility;

  mirelo::Runtime runtime;
  runtime.services.shell = &shell;
  runtime.services.tray = &tray;
  runtime.services.autostart = &autostart;
  runtime.services.launcher = &launcher;
  // The capture thread is detached and may still drop its stream while the process ends, so the
  // audio layer is never destroyed.
  static auto* audio = new mirelo::platform::linux_layer::PulseAudioHost();
  runtime.services.audio = audio;
  runtime.services.shortcuts = &shortcuts;
  runtime.services.pasteboard = &pasteboard;
  runtime.services.selection = &selection;
  runtime.services.keys = &keys;
  runtime.services.accessibility = &accessibility;
  mirelo::platform::linux_layer::SecretServiceStore credentials;
  runtime.services.credentials = &credentials;
  runtime.single_instance = &single_instance;
  runtime.host = &shell;
  runtime.args.assign(argv, argv + argc);
  runtime.start_platform = [&pasteboard, &selection] {
    pasteboard.start();
    selection.start();
  };
  return mirelo::run(runtime);
}
