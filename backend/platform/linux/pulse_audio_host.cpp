/*
 * Lists audio devices and records from them through one PulseAudio loop thread and one server
 * connection, both created on first use and kept by the host. A device request takes the loop's
 * lock, gets a ready connection from context_locked, starts an operation that answers into a query
 * struct on the caller's stack, and sleeps in wait_locked until a callback signals the loop or the
 * limit passes. Recording starts with build_input_stream, which returns a connected but corked
 * stream; play uncorks it. From then on samples and errors reach the caller's callbacks on the
 * loop thread, with the lock held.
 */
#include "platform/linux/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace mirelo::platform::linux_layer {
namespace {

using namespace std::chrono_literals;

// A server that accepts the connection but never answers must not hang the capture thread.
constexpr auto OPERATION_LIMIT = 5000ms;
// Small fragments let the first samples arrive within a few milliseconds of uncorking.
constexpr pa_usec_t FRAGMENT_USEC = 10 * PA_USEC_PER_MSEC;

// The prefix keeps a source and a sink of the same name apart and marks which handles can be
// recorded: "source:mic" leads back to the server name "mic", while a "sink:" handle leads to
// none.
constexpr std::string_view SOURCE_PREFIX = "source:";
constexpr std::string_view SINK_PREFIX = "sink:";

// Holds the loop's lock for a scope. The loop thread runs its callbacks under the same lock, so
// objects on the loop cannot change meanwhile, except during pa_threaded_mainloop_wait, which lets
// go of the lock while it sleeps. The lock is recursive, but must not be taken from the loop
// thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

std::string error_text(int code) { return pa_strerror(code); }
// Gives the connection's most recent error, so it has to be read before another call on the same
// context can replace it.
std::string context_error(pa_context* context) { return error_text(pa_context_errno(context)); }

// A copy of what is needed from pa_source_info, whose strings and fields are valid only while the
// callback runs.
struct SourceInfo {
  std::string name;
  std::string description;
  // True when the source is the playback of a sink rather than a real input.
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Answer of a source request, filled on the loop thread and read by the waiting caller. It lives
// on the caller's stack, so its operation must be finished or cancelled before the caller returns.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<SourceInfo> found;
  bool done = false;
  bool failed = false;
};

// Runs once per source with eol 0, then a last time with a nonzero eol and no usable info:
// positive for the end of the list, negative for a failure. Two sources therefore mean three
// calls, and only the third wakes the waiter.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (eol != 0) {
    query->failed = eol < 0;
    query->done = true;
    pa_threaded_mainloop_signal(query->loop, 0);
    return;
  }
  query->found.push_back(SourceInfo{info->name ? info->name : "", info->description ? info->description : "",
                                    info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec,
                                    info->channel_map});
}

struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<std::pair<std::string, std::string>> found;
  bool done = false;
  bool failed = false;
};

// Follows the same protocol as on_source_info, keeping the name and description of each sink.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol != 0) {
    query->failed = eol < 0;
    query->done = true;
    pa_threaded_mainloop_signal(query->loop, 0);
    return;
  }
  query->found.emplace_back(info->name ? info->name : "", info->description ? info->description : "");
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  // Stays empty when the request failed or the server has no default source, so both cases look
  // alike to default_input.
  std::optional<std::string> default_source;
  bool done = false;
};

// A server request is answered by a single call, with null info on failure, so this call also ends
// the wait.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info && info->default_source_name && *info->default_source_name)
    query->default_source = info->default_source_name;
  query->done = true;
  pa_threaded_mainloop_signal(query->loop, 0);
}

struct SuccessQuery {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool success = false;
};

// The server's refusal also counts as done: the wait ends at once and the caller tells the
// outcomes apart by success.
void on_success(pa_stream*, int success, void* userdata) {
  auto* query = static_cast<SuccessQuery*>(userdata);
  query->success = success != 0;
  query->done = true;
  pa_threaded_mainloop_signal(query->loop, 0);
}

// Wakes waiters on each change of the connection's state. Besides connecting, this matters when
// the server dies during a request: the operation stops running without calling its own callback,
// and this signal lets the waiter notice.
void signal_loop(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// A monitor is listed under a source handle too, but flagged as having no input.
Device source_device(const SourceInfo& info) {
  return Device{std::string(SOURCE_PREFIX) + info.name, info.name, info.description, !info.monitor};
}

std::optional<std::string> source_name_of(const Device& device) {
  if (!device.handle.starts_with(SOURCE_PREFIX)) return std::nullopt;
  return device.handle.substr(SOURCE_PREFIX.size());
}

// One record stream on the host's connection. The callbacks hold a bare pointer to this object, so
// they are attached in connect_locked and removed in release_locked, both under the loop's lock.
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(pa_threaded_mainloop* loop, DataCallback data, ErrorCallback error)
      : loop_(loop), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    // With the lock held no callback can be running, so data_ and error_ are not destroyed while
    // in use.
    LoopLock lock(loop_);
    release_locked();
  }

  /// Connects the record stream and waits until the server accepted or refused it.
  std::expected<void, std::string> connect_locked(pa_context* context, const std::string& source,
                                                  const pa_sample_spec& spec, const pa_channel_map* map,
                                                  const std::function<bool(const std::function<bool()>&)>& wait) {
    context_ = context;
    // A null map lets the library choose its default layout for the channel count.
    stream_ = pa_stream_new(context, "Mirelo capture", &spec, map);
    if (!stream_) return std::unexpected(context_error(context));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);

    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. Of these fields tlength, prebuf and minreq
    // concern playback only; a record stream goes by maxlength and fragsize.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // For 48000 Hz stereo floats, 10 ms is 480 frames of 8 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // DONT_MOVE: a source that disappears must fail the stream rather than silently hand it to
    // another microphone.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      // The text is taken before the release, since disconnecting the stream may change the
      // context's last error.
      auto text = context_error(context);
      release_locked();
      return std::unexpected(text);
    }
    // Also ends when the stream fails, so a true result means only that the state is final; the
    // check below tells ready from refused.
    const bool settled = wait([&] {
      auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      auto text = settled ? context_error(context) : error_text(PA_ERR_TIMEOUT);
      release_locked();
      return std::unexpected(text);
    }
    // Up to here a failure is returned to the caller; from here on on_state reports it through
    // error_. The lock is held between the state check and this line, so no failure falls between
    // the two.
    ready_ = true;
    return {};
  }

  // Must be set before play or pause, which call wait_ unchecked. The function is called with the
  // loop's lock held.
  void set_waiter(std::function<bool(const std::function<bool()>&)> wait) { wait_ = std::move(wait); }

  std::expected<void, std::string> play() override { return cork(false); }

  // Returns once the server has confirmed the cork. The flush that follows is sent without waiting
  // for its outcome, so it cannot make the pause fail.
  std::expected<void, std::string> pause() override {
    auto corked = cork(true);
    if (!corked) return corked;
    // Whatever the server still holds from before the pause belongs to no recording.
    LoopLock lock(loop_);
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      if (auto* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }
    return {};
  }

 private:
  // Asks the server to stop or resume the flow and waits for its answer. It must not run on the
  // loop thread, so the data and error callbacks cannot call play or pause: they would be waiting
  // for the very thread they occupy.
  std::expected<void, std::string> cork(bool corked) {
    LoopLock lock(loop_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(error_text(PA_ERR_BADSTATE));
    SuccessQuery query{loop_};
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, on_success, &query);
    if (!op) return std::unexpected(context_error(context_));
    // An operation that stops running without an answer, as on a lost connection, ends the wait
    // early; query.done is then still false and the error below is returned instead of a timeout.
    const bool finished = wait_([&] {
      return query.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
    pa_operation_cancel(op);  // detaches `query` if the answer never came
    pa_operation_unref(op);
    if (!finished) return std::unexpected(error_text(PA_ERR_TIMEOUT));
    if (!query.done || !query.success) return std::unexpected(context_error(context_));
    return {};
  }

  // Needs the loop's lock. Clearing stream_ makes a second call harmless, which happens when a
  // failed connect has already released the stream and the destructor follows.
  void release_locked() {
    if (!stream_) return;
    // Callbacks go first: a late state change during the disconnect would otherwise reach an
    // object that is being destroyed.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Serves two readers: the signal wakes connect_locked during setup, and after that a failure is
  // reported once through error_, with lost_ barring a repeat.
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (self->ready_ && state == PA_STREAM_FAILED && !self->lost_) {
      // The source was unloaded or unplugged ("Entity killed"), or the server went away: either
      // way this stream will never deliver again.
      self->lost_ = true;
      if (self->error_)
        self->error_(StreamError{StreamErrorKind::DeviceNotAvailable, context_error(pa_stream_get_context(stream))});
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // Several fragments may be queued by the time this runs, so it reads until nothing is left. Each
  // peeked fragment must be dropped before the next peek, or the same data would come again.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      // A length of 0 means the buffer is empty, and there is nothing to drop. A hole has a length
      // but no bytes, and must still be dropped to move past it.
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      if (bytes) self->deliver(bytes, length);  // a hole (no bytes) is skipped
      pa_stream_drop(stream);
    }
  }

  // Samples were lost but the stream goes on, so lost_ stays false and this can be reported again.
  static void on_overflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    if (self->error_) self->error_(StreamError{StreamErrorKind::BufferOverrun, std::nullopt});
  }

  // The cast holds because build_input_stream picks the stream's sample format from the same
  // variant that is tested here. The span counts samples, not frames: 3840 bytes of stereo floats
  // are 960 samples in 480 frames. It is valid only during the call, as the fragment is dropped
  // right after.
  void deliver(const void* bytes, std::size_t length) {
    if (auto* f32 = std::get_if<F32DataCallback>(&data_)) {
      if (*f32) (*f32)(std::span<const float>(static_cast<const float*>(bytes), length / sizeof(float)));
    } else if (auto* i16 = std::get_if<I16DataCallback>(&data_)) {
      if (*i16)
        (*i16)(std::span<const std::int16_t>(static_cast<const std::int16_t*>(bytes), length / sizeof(std::int16_t)));
    }
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  DataCallback data_;
  ErrorCallback error_;
  // The host's wait_locked with its time limit, which ties this stream to a living host.
  std::function<bool(const std::function<bool()>&)> wait_;
  bool ready_ = false;
  bool lost_ = false;
};

// Asks for one source by name, or for all when name is empty. Needs the loop's lock; the wait
// gives it up while sleeping so that the callback can fill the query. An unknown name comes back
// as an error from the server, not as an empty list.
std::expected<std::vector<SourceInfo>, std::string> query_sources(
    pa_threaded_mainloop* loop, pa_context* context, const std::optional<std::string>& name,
    const std::function<bool(const std::function<bool()>&)>& wait) {
  SourceQuery query{loop, {}, false, false};
  pa_operation* op = name ? pa_context_get_source_info_by_name(context, name->c_str(), on_source_info, &query)
                          : pa_context_get_source_info_list(context, on_source_info, &query);
  if (!op) return std::unexpected(context_error(context));
  const bool finished = wait([&] { return query.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Has no effect on a finished operation. After a timeout it keeps a late answer from writing
  // into query, which is gone once this function returns.
  pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(error_text(PA_ERR_TIMEOUT));
  if (!query.done || query.failed) return std::unexpected(context_error(context));
  return std::move(query.found);
}

}  // namespace

PulseAudioHost::PulseAudioHost() = default;

bool PulseAudioHost::start_loop() {
  // Started on first use, not when the service is built: a launch that only hands over to the
  // running instance must start no thread at all.
  std::call_once(loop_started_, [this] {
    // This runs once per host, so a failed start is final: loop_ stays null and later calls report
    // the same failure.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  });
  return loop_ != nullptr;
}

// Without a loop there can be no context either, as context_locked is reached only after
// start_loop succeeded.
PulseAudioHost::~PulseAudioHost() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Stopping waits for the loop thread to end, and that thread needs the lock to do so; hence the
  // inner scope that gives the lock back first.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Sleeps until done() holds or the limit passes, and returns whether it holds. The caller must
// hold the loop's lock and not be on the loop thread. Whatever can make done() true has to signal
// the loop, since the condition is looked at again only after a wake-up.
bool PulseAudioHost::wait_locked(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when{};
  // The timer takes a point in time, not a duration: now plus the limit in microseconds, so 5000
  // ms adds 5000000.
  pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->expired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
  // Freed before returning, still under the lock, because the event points at timer on this stack.
  api->time_free(event);
  // Asked afresh rather than taken from timer.expired, so an answer that arrives together with the
  // timeout still counts.
  return done();
}

// Returns the kept connection if it is ready, otherwise makes a new one and waits for it. The host
// keeps owning the result, so callers must not unref it. The wait gives up the lock for a while,
// so nothing read before this call can be assumed unchanged.
std::expected<pa_context*, std::string> PulseAudioHost::context_locked() {
  if (context_) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return context_;
    // A server that went away (or restarted) needs a fresh connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(state)) pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Mirelo");
  if (!context) return std::unexpected(std::string("pa_context_new failed"));
  pa_context_set_state_callback(context, signal_loop, loop_);
  // The null server means the user's default one, and NOAUTOSPAWN keeps the library from starting
  // a daemon when none runs: the call fails instead.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    auto text = context_error(context);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    return std::unexpected(text);
  }
  const bool settled = wait_locked(
      [&] {
        auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      OPERATION_LIMIT);
  if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
    // A settled but not ready context has failed and carries its own reason; an unsettled one ran
    // out of time and has no error to show.
    auto text = settled ? context_error(context) : error_text(PA_ERR_TIMEOUT);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    return std::unexpected(text);
  }
  // Stored only once ready, so a half-made connection is never kept for a later call.
  context_ = context;
  return context_;
}

// Lists sources first, then sinks. The result is all or nothing: if the sinks cannot be read, the
// sources already found are not returned.
std::expected<std::vector<Device>, std::string> PulseAudioHost::devices() {
  if (!start_loop()) return std::unexpected(std::string("PulseAudio main loop could not start"));
  LoopLock lock(loop_);
  auto context = context_locked();
  if (!context) return std::unexpected(context.error());
  auto wait = [this](const std::function<bool()>& done) { return wait_locked(done, OPERATION_LIMIT); };

  auto sources = query_sources(loop_, *context, std::nullopt, wait);
  if (!sources) return std::unexpected(sources.error());

  SinkQuery sinks{loop_, {}, false, false};
  pa_operation* op = pa_context_get_sink_info_list(*context, on_sink_info, &sinks);
  if (!op) return std::unexpected(context_error(*context));
  const bool finished = wait([&] { return sinks.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(error_text(PA_ERR_TIMEOUT));
  if (!sinks.done || sinks.failed) return std::unexpected(context_error(*context));

  std::vector<Device> out;
  for (const auto& source : *sources) out.push_back(source_device(source));
  for (const auto& [name, description] : sinks.found)
    out.push_back(Device{std::string(SINK_PREFIX) + name, name, description, false});
  return out;
}

// Takes two requests: the server's info gives only the default source's name, and a second query
// by that name tells whether it is a monitor. Any failure on the way gives none, without a reason.
std::optional<Device> PulseAudioHost::default_input() {
  if (!start_loop()) return std::nullopt;
  LoopLock lock(loop_);
  auto context = context_locked();
  if (!context) return std::nullopt;
  auto wait = [this](const std::function<bool()>& done) { return wait_locked(done, OPERATION_LIMIT); };

  ServerQuery server{loop_, std::nullopt, false};
  pa_operation* op = pa_context_get_server_info(*context, on_server_info, &server);
  if (!op) return std::nullopt;
  const bool finished = wait([&] { return server.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished || !server.default_source) return std::nullopt;

  auto sources = query_sources(loop_, *context, server.default_source, wait);
  if (!sources || sources->empty()) return std::nullopt;
  // With no microphone left the server makes a sink's monitor the default source; recording it
  // would capture whatever the computer plays. A monitor is never an input.
  if (sources->front().monitor) return std::nullopt;
  return source_device(sources->front());
}

// Offers the source's own rate and channel count. Only sinks are turned down as having no input,
// since the test looks at the handle's prefix alone.
std::expected<InputConfig, std::string> PulseAudioHost::default_input_config(const Device& device) {
  auto source = source_name_of(device);
  if (!source) return std::unexpected(std::string("The device offers no input"));
  if (!start_loop()) return std::unexpected(std::string("PulseAudio main loop could not start"));
  LoopLock lock(loop_);
  auto context = context_locked();
  if (!context) return std::unexpected(context.error());
  auto sources = query_sources(loop_, *context, source,
                               [this](const std::function<bool()>& done) { return wait_locked(done, OPERATION_LIMIT); });
  if (!sources) return std::unexpected(sources.error());
  if (sources->empty()) return std::unexpected(error_text(PA_ERR_NOENTITY));
  // The server converts whatever the source produces; 32-bit float keeps full precision.
  const auto& spec = sources->front().spec;
  return InputConfig{SampleFormat::F32, spec.channels, spec.rate};
}

std::expected<std::unique_ptr<InputStream>, std::string> PulseAudioHost::build_input_stream(
    const Device& device, std::uint16_t channels, std::uint32_t sample_rate, DataCallback data, ErrorCallback error) {
  auto source = source_name_of(device);
  if (!source) return std::unexpected(error_text(PA_ERR_NOENTITY));
  pa_sample_spec spec{};
  // The callback's type decides the format, in native byte order, so deliver can hand the bytes on
  // without converting them.
  spec.format = std::holds_alternative<I16DataCallback>(data) ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
  spec.rate = sample_rate;
  spec.channels = static_cast<std::uint8_t>(channels);
  // The original count is checked because the cast keeps only the low 8 bits: 258 channels would
  // become 2 and pass as valid. Zero channels or a zero rate are refused by the library's own
  // check.
  if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return std::unexpected(error_text(PA_ERR_INVALID));
  if (!start_loop()) return std::unexpected(std::string("PulseAudio main loop could not start"));

  LoopLock lock(loop_);
  auto context = context_locked();
  if (!context) return std::unexpected(context.error());
  auto wait = [this](const std::function<bool()>& done) { return wait_locked(done, OPERATION_LIMIT); };

  // Recording with the source's own channel map keeps the server from remixing channels.
  std::optional<pa_channel_map> map;
  // A failed query is no error here, it only leaves the map unset; a source that really is missing
  // makes the connect below fail. The map is used only when its channel count equals the requested
  // one, as pa_stream_new refuses a mismatch.
  if (auto sources = query_sources(loop_, *context, source, wait); sources && !sources->empty()) {
    if (sources->front().map.channels == spec.channels) map = sources->front().map;
  }

  auto stream = std::make_unique<PulseInputStream>(loop_, std::move(data), std::move(error));
  stream->set_waiter(wait);
  auto connected = stream->connect_locked(*context, *source, spec, map ? &*map : nullptr, wait);
  // Leaving here destroys the stream while this method still holds the lock; its destructor locks
  // again, which the recursive lock allows.
  if (!connected) return std::unexpected(connected.error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace mirelo::platform::linux_layer
