/*
 * Stands in for a real audio layer: callers script the device list, the default device and the
 * failures, then push buffers and errors into streams by hand. Building a stream creates a core
 * held both by the stream object and by the host's list, so its record can still be read after the
 * stream is destroyed. Deliveries go to the newest stream still alive and run its callback
 * synchronously on the calling thread. The host's mutex guards the script and the list, each
 * core's mutex its own record and callbacks; where both are held, the host's is taken first.
 */
#include "platform/fake/fake_audio_host.h"

#include <algorithm>
#include <variant>

namespace mirelo::fake {

struct FakeAudioHost::StreamCore {
  std::mutex mutex;  // held while a callback runs, as the real layer holds its loop lock
  StreamRecord record;
  platform::DataCallback data;
  platform::ErrorCallback error;
  // Points into the host, as does host_mutex, so the host must outlive every play() call on its
  // streams.
  std::optional<std::string>* play_error = nullptr;
  std::mutex* host_mutex = nullptr;
};

namespace {

class FakeInputStream : public platform::InputStream {
 public:
  explicit FakeInputStream(std::shared_ptr<FakeAudioHost::StreamCore> core) : core_(std::move(core)) {}
  ~FakeInputStream() override {
    // Waits for a running callback to finish, so none runs once destruction is over. A callback
    // must not destroy its own stream, since its thread already holds this mutex.
    std::lock_guard lock(core_->mutex);
    core_->record.alive = false;
    core_->record.playing = false;
    // Releases the callbacks and whatever they hold.
    core_->data = platform::F32DataCallback{};
    core_->error = nullptr;
  }
  std::expected<void, std::string> play() override {
    std::optional<std::string> failure;
    {
      // The failure is read at play time, so fail_play also reaches streams built earlier. The
      // host lock is released before the core's is taken; nesting them the other way round could
      // deadlock with newest_live.
      std::lock_guard host_lock(*core_->host_mutex);
      failure = *core_->play_error;
    }
    std::lock_guard lock(core_->mutex);
    // Counted before the failure check, so refused attempts show in the record too.
    ++core_->record.plays;
    if (failure) return std::unexpected(*failure);
    core_->record.playing = true;
    return {};
  }
  std::expected<void, std::string> pause() override {
    std::lock_guard lock(core_->mutex);
    ++core_->record.pauses;
    core_->record.playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioHost::StreamCore> core_;
};

}  // namespace

std::expected<std::vector<platform::Device>, std::string> FakeAudioHost::devices() {
  std::lock_guard lock(mutex_);
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<platform::Device> out;
  for (const auto& entry : entries_) out.push_back(entry.device);
  return out;
}

std::optional<platform::Device> FakeAudioHost::default_input() {
  std::lock_guard lock(mutex_);
  // A default handle that matches no listed device gives none, as after remove() of the default
  // device.
  if (!default_handle_) return std::nullopt;
  for (const auto& entry : entries_)
    if (entry.device.handle == *default_handle_) return entry.device;
  return std::nullopt;
}

std::expected<platform::InputConfig, std::string> FakeAudioHost::default_input_config(const platform::Device& device) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.device.handle == device.handle) return entry.config;
  return std::unexpected(std::string("The requested device is no longer available."));
}

std::expected<std::unique_ptr<platform::InputStream>, std::string> FakeAudioHost::build_input_stream(
    const platform::Device& device, std::uint16_t channels, std::uint32_t sample_rate, platform::DataCallback data,
    platform::ErrorCallback error) {
  std::lock_guard lock(mutex_);
  // A scripted failure wins over the check for zero channels or rate. The device itself is not
  // looked up in the list.
  if (build_error_) return std::unexpected(*build_error_);
  if (channels == 0 || sample_rate == 0)
    return std::unexpected(std::string("The requested stream configuration is not supported by the device."));
  auto core = std::make_shared<StreamCore>();
  core->record.handle = device.handle;
  core->record.channels = channels;
  core->record.sample_rate = sample_rate;
  core->record.format = std::holds_alternative<platform::F32DataCallback>(data) ? platform::SampleFormat::F32
                                                                                : platform::SampleFormat::I16;
  core->record.alive = true;
  core->data = std::move(data);
  core->error = std::move(error);
  core->play_error = &play_error_;
  core->host_mutex = &mutex_;
  // Must come before the move below, which leaves this pointer null.
  built_.push_back(core);
  return std::make_unique<FakeInputStream>(std::move(core));
}

void FakeAudioHost::add_input(std::string uid, std::string label, platform::InputConfig config) {
  // The uid doubles as the handle, so remove() and set_default() take the same string.
  add(Entry{platform::Device{uid, uid, std::move(label), true}, config});
}

void FakeAudioHost::add(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

void FakeAudioHost::remove(std::string_view handle) {
  std::lock_guard lock(mutex_);
  // Streams already built on the device stay alive; losing it is signalled separately through
  // deliver_error.
  std::erase_if(entries_, [&](const Entry& e) { return e.device.handle == handle; });
}

void FakeAudioHost::set_default(std::optional<std::string> handle) {
  std::lock_guard lock(mutex_);
  default_handle_ = std::move(handle);
}

void FakeAudioHost::fail_device_list(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}

void FakeAudioHost::fail_build(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}

void FakeAudioHost::fail_play(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(error);
}

std::shared_ptr<FakeAudioHost::StreamCore> FakeAudioHost::newest_live() const {
  std::lock_guard lock(mutex_);
  // Walks backwards: with three streams built and the third destroyed, the second is returned.
  for (auto it = built_.rbegin(); it != built_.rend(); ++it) {
    std::lock_guard core_lock((*it)->mutex);
    if ((*it)->record.alive) return *it;
  }
  return nullptr;
}

bool FakeAudioHost::deliver_f32(std::vector<float> buffer) {
  auto core = newest_live();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  auto* callback = std::get_if<platform::F32DataCallback>(&core->data);
  // Checked again because the stream may have been paused or destroyed after newest_live let go of
  // its locks. A stream opened for the other sample format gets nothing and gives false.
  if (!core->record.alive || !core->record.playing || !callback || !*callback) return false;
  (*callback)(buffer);
  return true;
}

bool FakeAudioHost::deliver_i16(std::vector<std::int16_t> buffer) {
  auto core = newest_live();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  auto* callback = std::get_if<platform::I16DataCallback>(&core->data);
  if (!core->record.alive || !core->record.playing || !callback || !*callback) return false;
  (*callback)(buffer);
  return true;
}

bool FakeAudioHost::deliver_error(platform::StreamError error) {
  auto core = newest_live();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  // Unlike buffers, errors also reach a stream that is paused or was never played.
  if (!core->record.alive || !core->error) return false;
  core->error(error);
  return true;
}

std::vector<FakeAudioHost::StreamRecord> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> out;
  // Destroyed streams are included, in the order they were built.
  for (const auto& core : built_) {
    std::lock_guard core_lock(core->mutex);
    out.push_back(core->record);
  }
  return out;
}

std::size_t FakeAudioHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_.size();
}

std::optional<FakeAudioHost::StreamRecord> FakeAudioHost::live_stream() const {
  auto core = newest_live();
  if (!core) return std::nullopt;
  std::lock_guard lock(core->mutex);
  return core->record;
}

}  // namespace mirelo::fake
