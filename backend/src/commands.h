#pragma once
// The command bridge's contract: one call in, exactly one answer out.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json_reply.h"

namespace mirelo {

class App;

using Bytes = std::vector<std::uint8_t>;
/// What the page sent: a JSON object of arguments, or a raw byte body.
using CallBody = std::variant<nlohmann::json, Bytes>;
/// An error text handed to the page unchanged.
struct Rejection {
  std::string text;
  bool operator==(const Rejection&) const = default;
};
/// A raw-bytes answer (stop_capture only). Its own type, so that neither a byte vector nor a JSON
/// value can turn into the other on the way into an Answer.
struct RawBytes {
  Bytes bytes;
  RawBytes(Bytes data) : bytes(std::move(data)) {}  // NOLINT: implicit on purpose
  bool operator==(const RawBytes&) const = default;
};
/// How a call ends: a JSON value, raw bytes or a rejection. Answers keep their members in the order
/// they were written (records have fixed key orders): build them as nlohmann::ordered_json; a plain
/// nlohmann::json converts, with its keys sorted.
using Answer = std::variant<nlohmann::ordered_json, RawBytes, Rejection>;
/// Called exactly once per call, from whichever thread finished it.
using Responder = std::function<void(Answer)>;

struct Call {
  std::string name;
  CallBody body;
  Responder respond;
  /// The members that the page's text of a JSON body gave twice (the body keeps the last of each),
  /// for the arguments whose records refuse a repeated member.
  json_reply::RepeatedMembers repeated = {};
};

/// Finds the command by name, reads its arguments and runs it (synchronous commands on the calling
/// thread, tasks on the worker pool). Returns false, without answering, when no command has that
/// name; the bridge then answers "Command {} not found".
bool dispatch_command(App& app, Call call);

/// {success, error}, written with both keys, "success" first, "error" null when there is no text.
struct SimpleResult {
  bool success = true;
  std::optional<std::string> error;
  static SimpleResult ok() { return {true, std::nullopt}; }
  static SimpleResult failure(std::string text) { return {false, std::move(text)}; }
  nlohmann::ordered_json to_json() const;
};

namespace cmd {

/// Arguments read and checked against the command's row, in the order of its argument column.
class Args {
 public:
  Args(std::vector<std::any> values, const CallBody* body) : values_(std::move(values)), body_(body) {}
  template <class T>
  const T& get(std::size_t index) const {
    return std::any_cast<const T&>(values_.at(index));
  }
  /// The raw byte body (transcribe_pcm); empty when the call carried JSON.
  const Bytes& bytes() const;
  /// Whether the call carried a raw byte body rather than JSON.
  bool has_bytes_body() const { return body_ && std::holds_alternative<Bytes>(*body_); }

 private:
  std::vector<std::any> values_;
  const CallBody* body_;
};

/// Reads one argument's JSON value; on failure the detail of the invalid-args text.
using ArgReader = std::expected<std::any, std::string> (*)(const nlohmann::json* value);
/// The same for an argument that holds records: it reads the value at its place in the call's
/// body, where it can tell a member the page gave twice.
using RecordArgReader = std::expected<std::any, std::string> (*)(const json_reply::Place* at);

using Body = Answer (*)(App& app, const Args& args);
/// A task body that gives its worker back while it waits and answers when it ends. It keeps its
/// own copy of the arguments, since it outlives the call that started it.
using AsyncBody = boost::asio::awaitable<Answer> (*)(App& app, Args args);

/// S: runs inside the dispatcher call on the calling (main) thread; T: runs on the worker pool and
/// answers when it ends.
enum class Kind { Sync, Task };

/// One argument of a row: its key, how its value is read, and whether an absent key is allowed
/// (then the reader is given null).
struct ArgSpec {
  std::string_view key;
  std::variant<ArgReader, RecordArgReader> read;
  bool optional = false;
};

/// One row of the command table.
struct Command {
  std::string_view name;
  Kind kind;
  std::vector<ArgSpec> args;
  std::variant<Body, AsyncBody> body;
};

/// Every command the page may call.
const std::vector<Command>& command_table();

/// dispatch_command over `table`, which must outlive every task it starts.
bool dispatch(App& app, Call call, const std::vector<Command>& table);

/// How the JSON reader names a value it did not expect, for argument errors: "integer `7`",
/// "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);
/// "invalid type: <what was there>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Readers of the plain argument kinds; their errors are the invalid-type / invalid-value details.
std::expected<std::any, std::string> read_bool_arg(const nlohmann::json* value);
std::expected<std::any, std::string> read_text_arg(const nlohmann::json* value);
std::expected<std::any, std::string> read_optional_text_arg(const nlohmann::json* value);
std::expected<std::any, std::string> read_i32_arg(const nlohmann::json* value);

// Bodies, one per command; a task's body is a coroutine that awaits whatever it hands to the
// blocking pool or the network, so that it never holds its worker. Argument types: boolean → bool, text → std::string, optional text →
// std::optional<std::string>, 32-bit integer → std::int32_t, mode → WindowMode (window.h),
// entries → std::vector<VocabularyEntry> (vocabulary.h).
boost::asio::awaitable<Answer> transcribe_pcm(App&, Args);
boost::asio::awaitable<Answer> load_model(App&, Args);
Answer start_capture(App&, const Args&);  // deviceId: optional text
Answer stop_capture(App&, const Args&);
Answer cancel_capture(App&, const Args&);
Answer list_audio_devices(App&, const Args&);
Answer engine_status(App&, const Args&);
Answer model_status(App&, const Args&);
boost::asio::awaitable<Answer> download_model(App&, Args);
Answer cancel_model_download(App&, const Args&);
Answer get_vocabulary(App&, const Args&);
Answer set_vocabulary(App&, const Args&);  // entries
boost::asio::awaitable<Answer> paste_text(App&, Args);  // text
Answer update_hotkey(App&, const Args&);   // hotkey
Answer get_current_hotkey(App&, const Args&);
Answer get_hotkey_warning(App&, const Args&);
Answer get_hotkey_fallback(App&, const Args&);
Answer clear_hotkey_fallback(App&, const Args&);
Answer hide_window(App&, const Args&);
Answer set_window_mode(App&, const Args&);     // mode
Answer set_click_through(App&, const Args&);   // enable
Answer save_pill_position(App&, const Args&);  // x, y
Answer get_eula_status(App&, const Args&);
Answer accept_eula(App&, const Args&);
Answer quit_app(App&, const Args&);
Answer get_platform(App&, const Args&);
Answer get_version(App&, const Args&);
Answer get_auto_start(App&, const Args&);
Answer set_auto_start(App&, const Args&);  // enabled
Answer get_always_show_overlay(App&, const Args&);
Answer set_always_show_overlay(App&, const Args&);  // enabled
/// A task, not on the main thread: it answers once the opener has ended or handed the address over.
boost::asio::awaitable<Answer> open_url(App&, Args);  // url
Answer is_enhancer_enabled(App&, const Args&);
Answer set_enhancer_enabled(App&, const Args&);  // enabled
Answer get_enhancer_model(App&, const Args&);
Answer set_enhancer_model(App&, const Args&);  // model: optional text
Answer enhancer_default_model(App&, const Args&);
Answer enhancer_has_api_key(App&, const Args&);
Answer enhancer_clear_api_key(App&, const Args&);
boost::asio::awaitable<Answer> check_for_updates(App&, Args);  // manual
Answer get_pending_update(App&, const Args&);
Answer clear_pending_update(App&, const Args&);
Answer get_auto_update_enabled(App&, const Args&);
Answer set_auto_update_enabled(App&, const Args&);  // enabled

}  // namespace cmd
}  // namespace mirelo
