#pragma once
// The audio layer on the PulseAudio client API (also served by PipeWire's pulse server), driven by
// a threaded main loop of its own.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "platform/audio_host.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace mirelo::platform::linux_layer {

/// Sources are the input devices, monitors of sinks excepted; sinks are listed as devices without
/// input. A device's UID is the server's name for it, its name the description. Streams record
/// 32-bit floats at the source's own rate and channel count, and never follow a source that goes
/// away: the stream fails instead. Every stream must be dropped before the host.
class PulseAudioHost : public AudioHost {
 public:
  PulseAudioHost();
  ~PulseAudioHost() override;
  PulseAudioHost(const PulseAudioHost&) = delete;
  PulseAudioHost& operator=(const PulseAudioHost&) = delete;

  std::string_view host_name() const override { return "pulse"; }
  std::expected<std::vector<Device>, std::string> devices() override;
  std::optional<Device> default_input() override;
  std::expected<InputConfig, std::string> default_input_config(const Device& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, std::uint16_t channels, std::uint32_t sample_rate, DataCallback data,
      ErrorCallback error) override;

 private:
  // All below run with the main loop locked.
  std::expected<pa_context*, std::string> context_locked();
  bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds limit);

  /// Starts the PulseAudio loop thread the first time it is needed; false when it cannot run.
  bool start_loop();

  std::once_flag loop_started_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace mirelo::platform::linux_layer
