/*
 * Records microphone input and turns it into 16 kHz mono float samples for the commands at the
 * end. One detached thread owns the input stream and takes its orders from a queue, while the
 * audio layer's callbacks append samples to a state shared under one mutex. A start waits for the
 * thread to open or resume the stream and then sets `recording`; until that flag is on, arriving
 * buffers are dropped. A stop or cancel clears the flag and swaps the samples out before it asks
 * for a pause. Stream errors and empty recordings only set a rebuild flag, which the next start
 * acts on.
 */
#include "audio.h"

#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app.h"
#include "eula.h"
#include "hotkey.h"
#include "logging.h"
#include "timing_marks.h"

namespace mirelo::audio {

// --- command channel -------------------------------------------------------------------------------

CommandSender::CommandSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  // The count of senders tells the receiver when to stop waiting, so each sender that holds a core
  // must be counted exactly once. A sender without a core counts for nothing.
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

// Goes through the counting constructor, because a copy is one more sender.
CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.core_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) {
    // The copy is counted before the old core is released. With two senders on one channel the
    // count goes from 2 to 3 and back to 2, so assigning between them cannot make the receiver see
    // zero.
    CommandSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves along with the pointer and stays as it was. The source is left without a core,
// so its destructor subtracts nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept : core_(std::move(other.core_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

// Gives up this sender's share of the count. Clearing the core at the end makes a second call do
// nothing, which the destructor relies on after a move.
void CommandSender::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    --core_->senders;
  }
  // The receiver may be waiting without limit; it has to learn that nobody can send any more.
  core_->ready.notify_all();
  core_.reset();
}

// Queues the command without waiting for it to be handled. On failure the command is destroyed
// with the parameter, and so is the reply promise that a Start carries.
std::expected<void, std::string> CommandSender::send(AudioCommand command) {
  if (!core_) return std::unexpected(std::string("sending on a closed channel"));
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return std::unexpected(std::string("sending on a closed channel"));
    core_->queue.push_back(std::move(command));
  }
  core_->ready.notify_one();
  return {};
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

CommandReceiver::~CommandReceiver() {
  if (!core_) return;
  std::deque<AudioCommand> orphaned;
  {
    std::lock_guard lock(core_->mutex);
    // The flag is cleared and the queue emptied under one lock. A concurrent send therefore either
    // gets its command into `orphaned` or is refused, and no command stays queued with a caller
    // waiting for its reply.
    core_->receiver_alive = false;
    orphaned.swap(core_->queue);
  }
  // Dropping queued commands outside the lock closes their reply channels.
}

CommandReceiver::Received CommandReceiver::recv() {
  std::unique_lock lock(core_->mutex);
  // Ends for a command or for the loss of the last sender. The queue is looked at first
  // afterwards, so commands sent before that loss are still delivered and Disconnected comes after
  // them.
  core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
  if (core_->queue.empty()) return Disconnected{};
  AudioCommand command = std::move(core_->queue.front());
  core_->queue.pop_front();
  return command;
}

CommandReceiver::Received CommandReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core_->mutex);
  // wait_until returns the condition's final value, so a command that arrives right at the
  // deadline is still taken. False means an empty queue with senders remaining.
  bool ready =
      core_->ready.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
  if (!ready) return Timeout{};
  if (core_->queue.empty()) return Disconnected{};
  AudioCommand command = std::move(core_->queue.front());
  core_->queue.pop_front();
  return command;
}

std::pair<CommandSender, CommandReceiver> command_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  // The sender is counted before the receiver exists, so a first recv cannot mistake a new channel
  // for an abandoned one.
  CommandSender sender(core);
  return {std::move(sender), CommandReceiver(std::move(core))};
}

// --- input callbacks -------------------------------------------------------------------------------

namespace {

// Appends one buffer as mono samples. Runs on the audio layer's real-time-sensitive thread: one
// lock, at most one growth of the list, one pass over the buffer, nothing else.
template <class Sample, class Convert>
void append_buffer(SharedCapture& shared, std::uint16_t channels, std::span<const Sample> buffer,
                   Convert convert) {
  std::lock_guard lock(shared.mutex);
  CaptureState& state = shared.state;
  if (!state.recording) return;
  // Tested before the append, so a recording may end one buffer past the cap.
  const std::uint64_t cap = static_cast<std::uint64_t>(state.sample_rate) * MAX_CAPTURE_SECS;
  // From here on buffers are discarded, but `recording` stays on and the samples so far are kept.
  // The flag is polled by the capture thread, which does the notifying, so this thread does not
  // have to.
  if (state.samples.size() >= cap) {
    state.cap_reached = true;
    return;
  }
  // Zero channels are treated like one, which also keeps the division below away from zero.
  if (channels < 2) {
    const std::size_t old = state.samples.size();
    state.samples.resize(old + buffer.size());
    float* out = state.samples.data() + old;
    for (Sample s : buffer) *out++ = convert(s);
    return;
  }
  // Whole frames only: 7 values in 2 channels give 3 frames, and the last value is ignored.
  const std::size_t frames = buffer.size() / channels;
  if (frames == 0) return;
  const std::size_t old = state.samples.size();
  state.samples.resize(old + frames);
  float* out = state.samples.data() + old;
  const float divisor = static_cast<float>(channels);
  const Sample* in = buffer.data();
  for (std::size_t f = 0; f < frames; ++f) {
    // One float addition at a time, in channel order, from negative zero: the result must not
    // depend on how the compiler would like to vectorise the sum.
    float sum = -0.0f;
    // Stereo values 0.5 and 0.25 add up to 0.75 and are stored as 0.375. Adding to negative zero
    // leaves each first value unchanged, even a negative zero, which a start from 0.0 would turn
    // positive.
    for (std::uint16_t c = 0; c < channels; ++c) sum = sum + convert(*in++);
    *out++ = sum / divisor;
  }
}

}  // namespace

void on_f32_data(SharedCapture& shared, std::uint16_t channels, std::span<const float> buffer) {
  append_buffer(shared, channels, buffer, [](float s) { return s; });
}

void on_i16_data(SharedCapture& shared, std::uint16_t channels, std::span<const std::int16_t> buffer) {
  // The divisor maps -32768 to exactly -1.0 and 32767 to just under 1.0.
  append_buffer(shared, channels, buffer, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

void on_stream_error(SharedCapture& shared, const platform::StreamError& error) {
  using platform::StreamErrorKind;
  // Errors of other kinds leave the stream in use and are not logged here.
  if (error.kind != StreamErrorKind::DeviceNotAvailable && error.kind != StreamErrorKind::StreamInvalidated)
    return;
  logging::warn(LOG_TARGET, "[audio] stream lost, rebuilding on next start: {}", logging::quote(error.text()));
  std::lock_guard lock(shared.mutex);
  // The stream is not touched from its own callback. The capture thread owns it and closes it when
  // handle_start finds this flag.
  shared.state.rebuild = true;
}

// --- the capture thread ----------------------------------------------------------------------------

std::expected<OpenedStream, std::string> build_capture_stream(platform::AudioHost& host,
                                                              const platform::Device& device,
                                                              SharedCaptureHandle shared) {
  using platform::SampleFormat;
  auto config = host.default_input_config(device);
  if (!config) return std::unexpected(fmt::format("default_input_config: {}", config.error()));
  // Only these two formats have a callback that converts them to float, so others are refused
  // before a stream is built.
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16) {
    return std::unexpected(fmt::format("default_input_config: sample format {} is not supported",
                                       platform::sample_format_name(config->format)));
  }
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;

  // Each callback holds its own reference to the shared state, so the state lives at least as long
  // as the callbacks do.
  platform::DataCallback data;
  if (config->format == SampleFormat::F32) {
    data = platform::F32DataCallback(
        [shared, channels](std::span<const float> buffer) { on_f32_data(*shared, channels, buffer); });
  } else {
    data = platform::I16DataCallback(
        [shared, channels](std::span<const std::int16_t> buffer) { on_i16_data(*shared, channels, buffer); });
  }
  platform::ErrorCallback error = [shared](const platform::StreamError& e) { on_stream_error(*shared, e); };

  auto stream = host.build_input_stream(device, channels, rate, std::move(data), std::move(error));
  if (!stream) return std::unexpected(fmt::format("build_input_stream: {}", stream.error()));
  // The caller gets either a stream that has been told to play or an error; one that fails to play
  // is destroyed here.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(fmt::format("stream.play: {}", played.error()));
  }
  return OpenedStream{std::move(*stream), rate};
}

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The device a `Start` asks for; every id that names no device of this host means the default input.
std::optional<platform::Device> choose_device(platform::AudioHost& host, const std::optional<std::string>& device_id) {
  if (!device_id) return host.default_input();
  // Split at the first colon, so the device part may contain colons itself: "x:AB:CD" means host
  // "x" and device "AB:CD".
  const auto colon = device_id->find(':');
  if (colon == std::string::npos) return host.default_input();
  if (!equals_ignoring_ascii_case(std::string_view(*device_id).substr(0, colon), host.host_name()))
    return host.default_input();
  const std::string_view uid = std::string_view(*device_id).substr(colon + 1);
  auto devices = host.devices();
  if (!devices) return host.default_input();
  for (auto& device : *devices) {
    if (device.uid && *device.uid == uid) return std::move(device);
  }
  return host.default_input();
}

// Builds the "host:uid" form that choose_device takes apart. A device without a uid has no id.
std::optional<std::string> device_id_of(platform::AudioHost& host, const platform::Device& device) {
  if (!device.uid) return std::nullopt;
  return fmt::format("{}:{}", host.host_name(), *device.uid);
}

// The capture thread's own record of the open stream and the device it belongs to. Both fields are
// set and cleared together, and no lock is needed because the slot lives on that thread's stack.
struct ThreadSlot {
  std::unique_ptr<platform::InputStream> open_stream;
  std::optional<std::string> open_device_id;
};

// A rate of 0 means that no stream is open: take_recording then does not flag an empty recording,
// and resampling yields nothing.
void set_sample_rate(SharedCapture& shared, std::uint32_t rate) {
  std::lock_guard lock(shared.mutex);
  shared.state.sample_rate = rate;
}

// Resumes the open stream if the device is still the same one, otherwise replaces it. Each return
// path answers the reply promise; if the audio layer throws, the promise dies with the command and
// the waiting caller sees a closed channel.
void handle_start(platform::AudioHost& host, SharedCaptureHandle& shared, ThreadSlot& slot,
                  AudioCommand::Start& start) {
  bool rebuild = false;
  {
    std::lock_guard lock(shared->mutex);
    // Read and cleared in one step under the lock, so an error reported after this point stays
    // flagged for the next start.
    rebuild = std::exchange(shared->state.rebuild, false);
  }
  if (rebuild) {
    logging::info(LOG_TARGET, "[audio] rebuilding stream (rebuild flag was set)");
    slot.open_stream.reset();
    slot.open_device_id.reset();
  }

  // Chosen anew for each start. When the default input has changed, its id no longer matches the
  // open one and a new stream is built below.
  auto device = choose_device(host, start.device_id);
  if (!device) {
    slot.open_stream.reset();
    slot.open_device_id.reset();
    set_sample_rate(*shared, 0);
    start.reply.set_value(std::unexpected(std::string(NO_DEFAULT_INPUT)));
    return;
  }
  auto new_id = device_id_of(host, *device);

  // An earlier stop only paused this stream, so it can be resumed without opening the device
  // again. The stored rate still belongs to it, because the rate is set to 0 wherever the slot is
  // left empty.
  if (slot.open_stream && slot.open_device_id == new_id) {
    (void)slot.open_stream->play();
    std::uint32_t rate = 0;
    {
      std::lock_guard lock(shared->mutex);
      rate = shared->state.sample_rate;
    }
    start.reply.set_value(rate);
    return;
  }

  // The old stream is closed before the new one is opened. If opening fails, the slot stays empty
  // and the next start begins from scratch.
  slot.open_stream.reset();
  slot.open_device_id.reset();
  auto opened = build_capture_stream(host, *device, shared);
  if (!opened) {
    set_sample_rate(*shared, 0);
    start.reply.set_value(std::unexpected(opened.error()));
    return;
  }
  slot.open_stream = std::move(opened->stream);
  slot.open_device_id = std::move(new_id);
  // Stored before the reply goes out, because start_capture reads this rate as soon as it has its
  // answer.
  set_sample_rate(*shared, opened->sample_rate);
  start.reply.set_value(opened->sample_rate);
}

}  // namespace

// While a recording runs, the loop wakes at least every CAPTURE_POLL to look at `cap_reached`;
// otherwise it waits without limit for a command. It ends when the last sender is gone.
void capture_thread_loop(platform::AudioHost& host, CommandReceiver receiver, SharedCaptureHandle shared,
                         std::function<void()> on_cap_reached) {
  ThreadSlot slot;
  bool cap_notified = false;
  for (;;) {
    bool recording = false;
    bool fire = false;
    {
      std::lock_guard lock(shared->mutex);
      recording = shared->state.recording;
      // Fires once per recording. The pass that first sees the cap sets both `fire` and
      // `cap_notified`; later passes take the else branch, which keeps `cap_notified` true while
      // recording goes on and resets it once recording is off.
      if (recording && !cap_notified) {
        fire = shared->state.cap_reached;
        cap_notified = shared->state.cap_reached;
      } else {
        cap_notified = recording;
      }
    }
    // Called without the lock, so the audio callbacks do not wait for whatever the notification
    // does.
    if (fire && on_cap_reached) on_cap_reached();

    auto received = recording ? receiver.recv_until(std::chrono::steady_clock::now() + CAPTURE_POLL) : receiver.recv();
    // No command came within the poll interval; go round to check the cap again.
    if (std::holds_alternative<CommandReceiver::Timeout>(received)) continue;
    if (std::holds_alternative<CommandReceiver::Disconnected>(received)) break;

    auto& command = std::get<AudioCommand>(received);
    // A failing audio layer must not end the thread: the command's reply channel closes instead
    // and the caller reports that.
    try {
      // A Wake matches neither branch. Its whole effect is to end the wait, so that the next pass
      // reads `recording` afresh.
      if (auto* start = std::get_if<AudioCommand::Start>(&command.message)) {
        handle_start(host, shared, slot, *start);
      } else if (std::holds_alternative<AudioCommand::Pause>(command.message)) {
        if (slot.open_stream) (void)slot.open_stream->pause();
      }
    } catch (const std::exception& e) {
      logging::error(LOG_TARGET, "[audio] capture command failed: {}", logging::quote(e.what()));
    }
  }
  // The stream is closed on this thread, before the loop lets go of the callback and the shared
  // state.
  slot.open_stream.reset();
  slot.open_device_id.reset();
  on_cap_reached = nullptr;
  shared.reset();
}

namespace {

constexpr std::size_t CAPTURE_THREAD_STACK = 2 * 1024 * 1024;

// What the new thread needs, in one object because pthread_create passes a single pointer. `host`
// is not owned and has to outlive the thread.
struct ThreadStart {
  platform::AudioHost* host;
  CommandReceiver receiver;
  SharedCaptureHandle shared;
  std::function<void()> on_cap_reached;
};

void* capture_thread_entry(void* raw) {
  // Takes ownership back from the raw pointer, so the object is freed when the loop has ended.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  capture_thread_loop(*start->host, std::move(start->receiver), std::move(start->shared),
                      std::move(start->on_cap_reached));
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<AudioCapture>, std::string> spawn_capture_service(
    platform::AudioHost& host, std::function<void()> on_cap_reached) {
  auto shared = std::make_shared<SharedCapture>();
  auto [sender, receiver] = command_channel();
  auto start = std::make_unique<ThreadStart>(ThreadStart{&host, std::move(receiver), shared, std::move(on_cap_reached)});

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CAPTURE_THREAD_STACK);
  // Nobody joins this thread; it ends by itself once the last sender is released.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The error code is the return value, not errno. Until creation has succeeded the unique_ptr
  // remains the owner, so a failure frees the receiver and the callback.
  const int rc = pthread_create(&thread, &attr, capture_thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("spawn audio thread: {}", std::strerror(rc)));
  start.release();  // the thread owns it now
  // Named from here so the name is in place when setup returns. The detached thread cannot have
  // ended yet: it runs until every sender is gone, and `sender` is still alive.
  pthread_setname_np(thread, "mirelo-audio");

  auto capture = std::make_shared<AudioCapture>();
  capture->shared = std::move(shared);
  // Moves the counted sender into the capture. Destroying the capture drops that count, which is
  // what lets the thread's wait return Disconnected.
  capture->command_sender = std::move(sender);
  return capture;
}

std::expected<std::shared_ptr<AudioCapture>, std::string> setup_audio_capture(App& app) {
  // The loop calls this outside its try block, so it must not throw; App::emit is noexcept and
  // swallows failures.
  auto on_cap_reached = [&app] { app.emit(CAP_REACHED_EVENT, nullptr); };
  return spawn_capture_service(*app.platform().audio, std::move(on_cap_reached));
}

// --- the capture commands --------------------------------------------------------------------------

std::expected<void, std::string> start_capture(AudioCapture& capture, std::optional<std::string> device_id) {
  std::promise<StartReply> promise;
  auto reply = promise.get_future();
  {
    // Held for the send alone. Waiting for the reply under this lock would block a stop or cancel
    // from another thread until the device has opened.
    std::lock_guard lock(capture.command_sender_mutex);
    auto sent = capture.command_sender.send(AudioCommand{AudioCommand::Start{std::move(promise), std::move(device_id)}});
    if (!sent) return std::unexpected(fmt::format("audio thread gone: {}", sent.error()));
  }
  StartReply answer;
  try {
    // Throws future_error when the promise was destroyed unanswered, either with the orphaned
    // queue or after the audio layer threw in the capture thread.
    answer = reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("audio thread reply: receiving on a closed channel"));
  }
  if (!answer) return std::unexpected(answer.error());

  // Ten seconds of room is allocated before taking the lock, so the callbacks never wait on it.
  std::vector<float> fresh;
  // At 48000 Hz this is room for 480000 floats.
  fresh.reserve(static_cast<std::size_t>(*answer) * 10);
  {
    std::lock_guard lock(capture.shared->mutex);
    CaptureState& state = capture.shared->state;
    // The previous buffer ends up in `fresh`, which outlives the block, so its memory is freed
    // after the lock is released.
    state.samples.swap(fresh);
    state.samples.clear();
    // The rate can differ from the answer if another start was handled in between. Only then may
    // the list have to grow here, under the lock.
    if (state.samples.capacity() < static_cast<std::size_t>(state.sample_rate) * 10)
      state.samples.reserve(static_cast<std::size_t>(state.sample_rate) * 10);
    state.recording = true;
    state.cap_reached = false;
  }
  {
    // After its reply the thread went back to waiting without limit, since `recording` was still
    // off. Without this Wake it would not begin polling for the cap.
    std::lock_guard lock(capture.command_sender_mutex);
    (void)capture.command_sender.send(AudioCommand{AudioCommand::Wake{}});
  }
  return {};
}

Recording take_recording(AudioCapture& capture) {
  Recording taken;
  bool flagged = false;
  {
    std::lock_guard lock(capture.shared->mutex);
    CaptureState& state = capture.shared->state;
    // The old value separates a real stop from one with no recording running, which must not flag
    // the stream.
    const bool was = std::exchange(state.recording, false);
    // Exchanges buffers instead of copying, so the callbacks are held up only briefly even after a
    // long recording.
    taken.samples.swap(state.samples);
    // The stream was open and recording, yet not one sample arrived. It is taken for dead, and the
    // next start builds a new one even for the same device.
    if (was && taken.samples.empty() && state.sample_rate != 0) {
      state.rebuild = true;
      flagged = true;
    }
    taken.rate = state.sample_rate;
  }
  timing::mark("program: samples taken", static_cast<long long>(taken.samples.size()));
  if (flagged)
    logging::warn(LOG_TARGET, "[audio] empty recording with stream open — flagging for rebuild on next start");
  {
    // Sent after `recording` was cleared, so buffers that arrive before the pause takes effect are
    // dropped.
    std::lock_guard lock(capture.command_sender_mutex);
    (void)capture.command_sender.send(AudioCommand{AudioCommand::Pause{}});
  }
  return taken;
}

std::vector<float> stop_capture(AudioCapture& capture) {
  const Recording taken = take_recording(capture);
  return resample_to_16k(taken.samples, taken.rate);
}

// Like take_recording but without the rebuild flag: a cancel right after the start may well have
// no samples yet.
void cancel_capture(AudioCapture& capture) {
  std::vector<float> discarded;
  {
    std::lock_guard lock(capture.shared->mutex);
    capture.shared->state.recording = false;
    // `discarded` is declared outside the block, so the samples are not freed while the callbacks
    // wait for the lock.
    discarded.swap(capture.shared->state.samples);
  }
  discarded = {};
  {
    std::lock_guard lock(capture.command_sender_mutex);
    (void)capture.command_sender.send(AudioCommand{AudioCommand::Pause{}});
  }
}

nlohmann::ordered_json AudioDevice::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["label"] = label;
  out["isDefault"] = is_default;
  return out;
}

std::vector<AudioDevice> list_audio_devices(platform::AudioHost& host) {
  std::optional<std::string> default_id;
  // Made by the same function as the ids in the list, so the two compare as plain strings. Without
  // a default input no entry is marked.
  if (auto device = host.default_input()) default_id = device_id_of(host, *device);
  auto devices = host.devices();
  if (!devices) return {};
  std::vector<AudioDevice> listed;
  for (const auto& device : *devices) {
    // Only inputs that can be both named and selected are listed; without a uid there would be no
    // id to send back in a start.
    if (!device.input || !device.uid || !device.name) continue;
    std::string id = fmt::format("{}:{}", host.host_name(), *device.uid);
    const bool is_default = default_id && *default_id == id;
    listed.push_back(AudioDevice{std::move(id), *device.name, is_default});
  }
  return listed;
}

namespace {

// One pass of the resampler, handing each output sample to `put` (index, value).
template <typename Put>
void resample_each(std::span<const float> samples, std::uint32_t rate, std::size_t m, Put&& put) {
  // Linear interpolation between neighbouring samples. At 44100 Hz the ratio is 2.75625, so output
  // 1 lies at 2.75625: 75.6 percent of the way from samples[2] to samples[3]. A nonzero `m`
  // requires at least one sample, which resampled_length ensures.
  const std::size_t n = samples.size();
  const double ratio = static_cast<double>(rate) / 16000.0;
  for (std::size_t j = 0; j < m; ++j) {
    // Computed from `j` each time instead of adding up the ratio, so rounding errors do not
    // accumulate over a long recording.
    const double pos = ratio * static_cast<double>(j);
    // pos is never negative, so truncation is floor.
    std::size_t i = static_cast<std::size_t>(pos);
    if (i >= n) i = n - 1;
    const float a = samples[i];
    // The last sample has no successor and is held. Four samples at 8000 Hz give eight outputs,
    // and the last, at position 3.5, equals samples[3].
    const float b = i + 1 < n ? samples[i + 1] : a;
    const float frac = static_cast<float>(pos - static_cast<double>(i));
    const float diff = b - a;
    const float step = diff * frac;
    put(j, a + step);
  }
}

// Rounds down: 100 samples at 48000 Hz give 33, and a single one gives none. The test for rate 0
// also keeps the ratio from becoming a zero divisor.
std::size_t resampled_length(std::size_t n, std::uint32_t rate) {
  if (rate == 0 || n == 0) return 0;
  if (rate == TARGET_SAMPLE_RATE) return n;
  const double ratio = static_cast<double>(rate) / 16000.0;
  return static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
}

void put_le(std::uint8_t* at, float value) {
  // Works on the bit pattern, so the value survives exactly: 1.0 is 0x3F800000 and is written as
  // 00 00 80 3F.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &bits, 4);
  } else {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  const std::size_t m = resampled_length(samples.size(), rate);
  if (m == 0) return {};
  if (rate == TARGET_SAMPLE_RATE) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out;
  out.reserve(m);  // no zero-filling of up to 25 MB that is overwritten at once
  resample_each(samples, rate, m, [&out](std::size_t, float value) { out.push_back(value); });
  return out;
}

// Gives the same bytes as resample_to_16k followed by to_le_bytes, but without the float list in
// between.
Bytes resample_to_16k_bytes(std::span<const float> samples, std::uint32_t rate) {
  const std::size_t m = resampled_length(samples.size(), rate);
  Bytes bytes(m * sizeof(float));
  if (m == 0) return bytes;
  if (rate == TARGET_SAMPLE_RATE) {
    for (std::size_t j = 0; j < m; ++j) put_le(bytes.data() + j * 4, samples[j]);
    return bytes;
  }
  resample_each(samples, rate, m, [at = bytes.data()](std::size_t j, float value) { put_le(at + j * 4, value); });
  return bytes;
}

Bytes to_le_bytes(std::span<const float> samples) {
  Bytes bytes(samples.size() * sizeof(float));
  for (std::size_t k = 0; k < samples.size(); ++k) put_le(bytes.data() + k * 4, samples[k]);
  return bytes;
}

}  // namespace mirelo::audio

// --- command bodies --------------------------------------------------------------------------------

namespace mirelo {

// The Escape cancel shortcut is registered for exactly the span of a capture.

Answer cmd::start_capture(App& app, const Args& args) {
  const auto& device_id = args.get<std::optional<std::string>>(0);
  // Checked before the capture thread is asked for anything, so a refused start does not open the
  // microphone.
  if (auto gate = eula_gate(*app.platform().credentials); !gate) return Rejection{gate.error()};
  auto started = audio::start_capture(app.state<audio::AudioCapture>(), device_id);
  if (!started) return Rejection{started.error()};
  // Only after a successful start, so a failed one does not register the shortcut.
  set_cancel_shortcut(app, true);
  return nlohmann::json(nullptr);
}

Answer cmd::stop_capture(App& app, const Args&) {
  // Removed first, whether or not a recording is running. A stop with nothing recorded still
  // answers, with zero bytes.
  set_cancel_shortcut(app, false);
  // Resampled straight into the answer: a long recording is megabytes, and every extra copy
  // lands on fresh pages.
  const auto taken = audio::take_recording(app.state<audio::AudioCapture>());
  auto bytes = audio::resample_to_16k_bytes(taken.samples, taken.rate);
  timing::mark("program: resampled", static_cast<long long>(bytes.size() / 4));
  return RawBytes(std::move(bytes));
}

Answer cmd::cancel_capture(App& app, const Args&) {
  set_cancel_shortcut(app, false);
  audio::cancel_capture(app.state<audio::AudioCapture>());
  return nlohmann::json(nullptr);
}

Answer cmd::list_audio_devices(App& app, const Args&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& device : audio::list_audio_devices(*app.platform().audio)) list.push_back(device.to_json());
  return list;
}

}  // namespace mirelo
