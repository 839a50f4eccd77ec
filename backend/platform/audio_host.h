#pragma once
// The audio layer: input devices, their default input configuration and input streams.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirelo::platform {

enum class SampleFormat { F32, I16, I24, I32, U8, Other };

inline std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U8: return "u8";
    case SampleFormat::Other: break;
  }
  return "unknown";
}

/// A device's preferred input configuration.
struct InputConfig {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const InputConfig&) const = default;
};

/// One device as the layer reported it when it was listed. `handle` is the layer's own identity of
/// the device; `uid` and `name` are absent when the layer could not read them.
struct Device {
  std::string handle;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  /// Whether the layer counts it as an input device (it offers a usable input configuration).
  bool input = false;
};

/// What can go wrong with a running stream. Only the first two mean that the stream is lost.
enum class StreamErrorKind {
  DeviceNotAvailable,
  StreamInvalidated,
  DeviceBusy,
  RouteChanged,
  HostUnavailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeDenied,
  ResourceLimit,
  Unsupported,
  BufferOverrun,
  BufferUnderrun,
  Backend,
  Other,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> message;
  /// The message when there is one, otherwise a description of the kind.
  std::string text() const {
    if (message) return *message;
    switch (kind) {
      case StreamErrorKind::DeviceNotAvailable: return "The requested device is no longer available.";
      case StreamErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
      case StreamErrorKind::DeviceBusy: return "The device is busy.";
      case StreamErrorKind::RouteChanged: return "The audio route changed.";
      case StreamErrorKind::HostUnavailable: return "The audio host is unavailable.";
      case StreamErrorKind::InvalidArgument: return "Invalid argument.";
      case StreamErrorKind::PermissionDenied: return "Permission denied.";
      case StreamErrorKind::RealtimeDenied: return "Real-time scheduling was refused.";
      case StreamErrorKind::ResourceLimit: return "A resource limit was reached.";
      case StreamErrorKind::Unsupported: return "The configuration or operation is not supported.";
      case StreamErrorKind::BufferOverrun: return "Buffer overrun.";
      case StreamErrorKind::BufferUnderrun: return "Buffer underrun.";
      case StreamErrorKind::Backend: return "A backend-specific error occurred.";
      case StreamErrorKind::Other: break;
    }
    return "An unknown error occurred.";
  }
};

/// Interleaved samples of one delivered buffer, in the stream's sample format.
using F32DataCallback = std::function<void(std::span<const float>)>;
using I16DataCallback = std::function<void(std::span<const std::int16_t>)>;
/// The alternative chosen fixes the sample format the stream is opened with.
using DataCallback = std::variant<F32DataCallback, I16DataCallback>;
using ErrorCallback = std::function<void(const StreamError&)>;

/// An open input stream. Callbacks run on the layer's own thread. Destroying the stream stops it,
/// guarantees that no callback runs any more and releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  /// The layer's own name, the host part of a device id.
  virtual std::string_view host_name() const = 0;
  /// Every device in the layer's order, not filtered by direction.
  virtual std::expected<std::vector<Device>, std::string> devices() = 0;
  /// The system's current default input device, if it reports one.
  virtual std::optional<Device> default_input() = 0;
  virtual std::expected<InputConfig, std::string> default_input_config(const Device& device) = 0;
  /// Opens a paused stream on the device; 0 channels or a rate of 0 are refused.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, std::uint16_t channels, std::uint32_t sample_rate, DataCallback data,
      ErrorCallback error) = 0;
};

}  // namespace mirelo::platform
