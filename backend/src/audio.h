#pragma once
// Microphone capture: the capture thread that owns the input stream, the stream's callbacks, the
// commands that start, stop and cancel a recording, and the resampler to 16 kHz.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "platform/audio_host.h"

namespace mirelo {
class App;
}

namespace mirelo::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr std::uint64_t MAX_CAPTURE_SECS = 390;
inline constexpr std::string_view LOG_TARGET = "mirelo_lib::audio";
inline constexpr std::string_view CAP_REACHED_EVENT = "capture-cap-reached";
inline constexpr std::string_view NO_DEFAULT_INPUT = "no default input device";
inline constexpr std::chrono::milliseconds CAPTURE_POLL{200};

/// The capture buffer; every field is guarded by the mutex of `SharedCapture`.
struct CaptureState {
  std::vector<float> samples;    // mono, at sample_rate
  std::uint32_t sample_rate = 0;  // 0: no usable stream is open
  bool recording = false;
  bool rebuild = false;
  bool cap_reached = false;
};

/// One `CaptureState` behind its mutex, shared by the commands, the capture thread and the
/// callbacks of each open stream.
struct SharedCapture {
  std::mutex mutex;
  CaptureState state;
};
using SharedCaptureHandle = std::shared_ptr<SharedCapture>;

/// What the capture thread answers to a `Start`: the stream's rate, or an error text.
using StartReply = std::expected<std::uint32_t, std::string>;

struct AudioCommand {
  struct Start {
    std::promise<StartReply> reply;
    std::optional<std::string> device_id;
  };
  struct Pause {};
  struct Wake {};
  std::variant<Start, Pause, Wake> message;
};

namespace detail {
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AudioCommand> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

/// Sending end of the unbounded command channel. Sending fails only once the receiver is gone.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::ChannelCore> core);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  /// Fails with "sending on a closed channel" when the receiver is gone.
  std::expected<void, std::string> send(AudioCommand command);

 private:
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

/// Receiving end: first in, first out; reports disconnection once every sender is gone.
class CommandReceiver {
 public:
  struct Timeout {};
  struct Disconnected {};
  using Received = std::variant<AudioCommand, Timeout, Disconnected>;

  explicit CommandReceiver(std::shared_ptr<detail::ChannelCore> core);
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  Received recv();
  Received recv_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

std::pair<CommandSender, CommandReceiver> command_channel();

/// The capture service registered by setup. The two mutexes are never held together.
struct AudioCapture {
  SharedCaptureHandle shared;
  std::mutex command_sender_mutex;
  CommandSender command_sender;
};

// --- the stream's callbacks (run on the audio layer's thread) -----------------------------------
void on_f32_data(SharedCapture& shared, std::uint16_t channels, std::span<const float> buffer);
void on_i16_data(SharedCapture& shared, std::uint16_t channels, std::span<const std::int16_t> buffer);
void on_stream_error(SharedCapture& shared, const platform::StreamError& error);

// --- the capture thread ---------------------------------------------------------------------------
struct OpenedStream {
  std::unique_ptr<platform::InputStream> stream;
  std::uint32_t sample_rate = 0;
};

/// Opens and starts a stream on the device's default input configuration.
std::expected<OpenedStream, std::string> build_capture_stream(platform::AudioHost& host,
                                                              const platform::Device& device,
                                                              SharedCaptureHandle shared);

/// The body of the capture thread; returns once every sender of the channel is gone.
void capture_thread_loop(platform::AudioHost& host, CommandReceiver receiver, SharedCaptureHandle shared,
                         std::function<void()> on_cap_reached);

/// Starts the detached "mirelo-audio" thread (2 MiB stack) running `capture_thread_loop` and
/// returns the service to register; on failure "spawn audio thread: {}" with the system's error.
std::expected<std::shared_ptr<AudioCapture>, std::string> spawn_capture_service(
    platform::AudioHost& host, std::function<void()> on_cap_reached);

/// The capture step of setup: builds the cap callback that emits "capture-cap-reached" on the app
/// and starts the capture thread; returns the `AudioCapture` to register. Setup treats the
/// error ("spawn audio thread: {}") as fatal.
std::expected<std::shared_ptr<AudioCapture>, std::string> setup_audio_capture(App& app);

// --- the capture commands, apart from the EULA gate and the cancel shortcut ----------------------
std::expected<void, std::string> start_capture(AudioCapture& capture, std::optional<std::string> device_id);
/// The samples of the finished recording at the stream's rate; the capture stops and the stream
/// pauses. The first half of `stop_capture`.
struct Recording {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};
Recording take_recording(AudioCapture& capture);
/// The finished recording at 16 kHz; empty when nothing was recorded.
std::vector<float> stop_capture(AudioCapture& capture);
void cancel_capture(AudioCapture& capture);

struct AudioDevice {
  std::string id;
  std::string label;
  bool is_default = false;
  /// {"id", "label", "isDefault"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const AudioDevice&) const = default;
};
std::vector<AudioDevice> list_audio_devices(platform::AudioHost& host);

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

/// The recording's byte form: each sample's IEEE 754 bits, little-endian, no header.
Bytes to_le_bytes(std::span<const float> samples);

/// to_le_bytes(resample_to_16k(samples, rate)) in one pass, without the float list between.
Bytes resample_to_16k_bytes(std::span<const float> samples, std::uint32_t rate);

}  // namespace mirelo::audio
