#pragma once
// In-memory audio layer for tests: a scripted device list and default input, scripted failures,
// and buffers or errors delivered on demand to the live stream, as the layer's thread would.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace mirelo::fake {

class FakeAudioHost : public platform::AudioHost {
 public:
  struct Entry {
    platform::Device device;
    std::expected<platform::InputConfig, std::string> config;
  };

  /// What one built stream was asked for and what happened to it.
  struct StreamRecord {
    std::string handle;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    platform::SampleFormat format = platform::SampleFormat::F32;
    bool alive = false;
    bool playing = false;
    int plays = 0;
    int pauses = 0;
  };

  std::string_view host_name() const override { return name_; }
  std::expected<std::vector<platform::Device>, std::string> devices() override;
  std::optional<platform::Device> default_input() override;
  std::expected<platform::InputConfig, std::string> default_input_config(const platform::Device& device) override;
  std::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
      const platform::Device& device, std::uint16_t channels, std::uint32_t sample_rate,
      platform::DataCallback data, platform::ErrorCallback error) override;

  // --- scripting (any thread) ---
  explicit FakeAudioHost(std::string name = "pulse") : name_(std::move(name)) {}
  /// An input device whose UID is also its handle.
  void add_input(std::string uid, std::string label, platform::InputConfig config);
  void add(Entry entry);
  void remove(std::string_view handle);
  void set_default(std::optional<std::string> handle);
  void fail_device_list(std::optional<std::string> error);
  void fail_build(std::optional<std::string> error);
  void fail_play(std::optional<std::string> error);

  /// Delivers one buffer to the newest live stream; false when there is none or it is paused.
  bool deliver_f32(std::vector<float> buffer);
  bool deliver_i16(std::vector<std::int16_t> buffer);
  /// Reports an error to the newest live stream; false when there is none.
  bool deliver_error(platform::StreamError error);

  std::vector<StreamRecord> streams() const;
  std::size_t streams_built() const;
  std::optional<StreamRecord> live_stream() const;

  struct StreamCore;

 private:
  std::shared_ptr<StreamCore> newest_live() const;

  std::string name_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::optional<std::string> default_handle_;
  std::optional<std::string> list_error_;
  std::optional<std::string> build_error_;
  std::optional<std::string> play_error_;
  std::vector<std::shared_ptr<StreamCore>> built_;
};

}  // namespace mirelo::fake
