/*
 * Turns a named call from the page into one answer by looking it up in a table of rows, each
 * giving a name, a thread choice, typed argument readers and a body. dispatch picks the row, then
 * run or run_async has read_args check the JSON against the row's argument column before the body
 * sees it. A failed read or a standard exception from the body becomes a Rejection, so the page
 * gets an error text instead of silence. The readers word their errors through invalid_type and
 * describe_unexpected. Args borrows the call's body, so the call has to stay alive until its body
 * has finished.
 */
#include "commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "app.h"
#include "logging.h"
#include "oauth.h"
#include "platform/shell.h"
#include "product.h"
#include "vocabulary.h"
#include "window.h"

namespace mirelo {

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib";

/// A float the way the JSON reader prints it in its messages: the shortest digits that read back
/// as the same value, always in plain decimal, with ".0" added when there is no fractional part
/// ("1.5", "1000000000.0", "10000000000000000.0", "0.00000015").
std::string float_text(double value) {
  // NaN and the infinities leave early because the code below splits the text at its exponent,
  // which only a finite number has.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));  // "-1.5e+09"
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // The scientific form is taken apart into bare digits and an exponent: "1.5e-07" gives digits
  // "15" and exponent -7.
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign; left in place, "+09" would fail to parse and
  // the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // The three cases depend on where the point falls among the digits. 1.5e+09 has digits "15" and
  // point 10, so eight zeros follow: "1500000000.0". 1.5 has point 1 and is split as "1.5".
  // 1.5e-07 has point -6, so six zeros go between "0." and "15". Zero has one digit and point 1,
  // which the first case prints as "0.0".
  if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

/// A string quoted and escaped the way the reader's messages show it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t c = byte;
    // The lead byte tells the length of the UTF-8 sequence; the clamp on the next line keeps a
    // sequence cut off at the end of the text from being read past it.
    std::size_t length = byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    // Only two-byte sequences can hold the C1 controls; longer ones are copied as they are.
    if (length == 2) c = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (length <= 2 && (c < 0x20 || (c >= 0x7F && c < 0xA0))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}


// The body must hold JSON, since std::get throws on raw bytes; read_args rules those out first.
// Null means the key is absent, which is also the result for each key when the body is not an
// object. A key present with a JSON null gives a non-null pointer instead. The pointer refers into
// the body and lives no longer than it.
const nlohmann::json* find_key(const CallBody& body, std::string_view key) {
  const auto& json = std::get<nlohmann::json>(body);
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

/// The row's arguments in column order, or the rejection text of the first that cannot be read.
std::expected<cmd::Args, std::string> read_args(const cmd::Command& command, const Call& call) {
  const CallBody& body = call.body;
  std::vector<std::any> values;
  values.reserve(command.args.size());
  // Reading stops at the first bad argument, so the page hears of one problem at a time. Keys that
  // no row entry names are ignored, and a command without arguments accepts any body, which is how
  // transcribe_pcm receives its bytes.
  for (const auto& spec : command.args) {
    auto reject = [&](const std::string& detail) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command.name, detail));
    };
    // Raw bytes are refused even when the argument is optional, because the payload has no keys to
    // look up.
    if (std::holds_alternative<Bytes>(body))
      return reject(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                command.name, spec.key));
    const nlohmann::json* value = find_key(body, spec.key);
    // A missing "text" for paste_text reads: invalid args `text` for command `paste_text`: command
    // paste_text missing required key text. An absent optional key goes on to its reader, which
    // then receives null.
    if (!value && !spec.optional)
      return reject(fmt::format("command {} missing required key {}", command.name, spec.key));
    std::expected<std::any, std::string> read;
    if (auto* reader = std::get_if<cmd::ArgReader>(&spec.read)) {
      read = (*reader)(value);
    } else {
      // The place carries the JSON pointer of the argument, such as "/entries", so that a record
      // reader can match its members against the repeated ones noted for the whole body.
      const json_reply::Place place{&call.repeated, value, nlohmann::json::json_pointer() / std::string(spec.key)};
      read = std::get<cmd::RecordArgReader>(spec.read)(value ? &place : nullptr);
    }
    if (!read) return reject(read.error());
    values.push_back(std::move(*read));
  }
  // The result keeps a pointer to the call's body, not a copy, so it must not outlive the call.
  return cmd::Args(std::move(values), &body);
}

/// Reads the arguments, runs the body and answers exactly once, whatever the body does.
void run(App& app, const cmd::Command& command, const Call& call) {
  auto args = read_args(command, call);
  if (!args) {
    call.respond(Rejection{args.error()});
    return;
  }
  Answer answer;
  try {
    answer = std::get<cmd::Body>(command.body)(app, *args);
  } catch (const std::exception& e) {
    logging::error(LOG_TARGET, "command {} failed: {}", command.name, logging::quote(e.what()));
    answer = Rejection{e.what()};
  }
  // Answering happens outside the try block: if the responder itself threw, a catch around it
  // would lead to a second answer for the same call.
  call.respond(std::move(answer));
}

/// run() for a body that waits without holding its worker.
boost::asio::awaitable<void> run_async(App& app, const cmd::Command& command, Call call) {
  // The call was taken by value, so it lives in this coroutine's frame, and the body pointer
  // inside the arguments stays valid across each suspension. The app and the command are
  // references and must outlive the coroutine.
  auto args = read_args(command, call);
  if (!args) {
    call.respond(Rejection{args.error()});
    co_return;
  }
  Answer answer;
  try {
    // The body gets a copy of the arguments, but that copy still points at the byte body held in
    // this frame; it is usable because this coroutine waits here until the body ends.
    answer = co_await std::get<cmd::AsyncBody>(command.body)(app, *args);
  } catch (const std::exception& e) {
    logging::error(LOG_TARGET, "command {} failed: {}", command.name, logging::quote(e.what()));
    answer = Rejection{e.what()};
  }
  call.respond(std::move(answer));
}

}  // namespace

// Both branches of the error value are spelled as plain JSON because the conditional needs one
// common type. A failure with text "x" gives {"success":false,"error":"x"}.
nlohmann::ordered_json SimpleResult::to_json() const {
  return {{"success", success}, {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
}

// The shared empty vector lets a reference be returned when the call carried JSON. A raw body of
// zero bytes looks the same here; has_bytes_body tells the two apart.
const Bytes& cmd::Args::bytes() const {
  static const Bytes empty;
  if (body_ && std::holds_alternative<Bytes>(*body_)) return std::get<Bytes>(*body_);
  return empty;
}

std::string cmd::invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// The wording follows the stored JSON type: null gives "unit value", and a float keeps its
// fraction even when whole, so 5.0 gives "floating point `5.0`".
std::string cmd::describe_unexpected(const nlohmann::json& value) {
  using type = nlohmann::json::value_t;
  switch (value.type()) {
    case type::null: return "unit value";
    case type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case type::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case type::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case type::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case type::string: return "string " + quoted(value.get_ref<const std::string&>());
    case type::array: return "sequence";
    case type::object: return "map";
    case type::binary: return "byte array";
    case type::discarded: break;
  }
  return "unit value";
}

// Dereferences the value unchecked, so its row must not be marked optional: read_args then rejects
// an absent key before calling it. The same holds for read_text_arg and read_i32_arg.
std::expected<std::any, std::string> cmd::read_bool_arg(const nlohmann::json* value) {
  if (!value->is_boolean()) return std::unexpected(invalid_type(*value, "a boolean"));
  return std::any(value->get<bool>());
}

std::expected<std::any, std::string> cmd::read_text_arg(const nlohmann::json* value) {
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return std::any(value->get<std::string>());
}

// An absent key and an explicit null both give an empty optional. The stored type is
// std::optional<std::string> even when there is text, so a body asking Args::get for a plain
// std::string would get std::bad_any_cast.
std::expected<std::any, std::string> cmd::read_optional_text_arg(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::any(std::optional<std::string>());
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return std::any(std::optional<std::string>(value->get<std::string>()));
}

std::expected<std::any, std::string> cmd::read_i32_arg(const nlohmann::json* value) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  auto out_of_range = [&] { return std::unexpected(fmt::format("invalid value: {}, expected i32", describe_unexpected(*value))); };
  // The unsigned test has to come first, since is_number_integer is true for unsigned values too.
  // Read as signed, 18446744073709551615 would wrap to -1 and pass the range check. Here
  // 2147483648 is refused as: invalid value: integer `2147483648`, expected i32.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(highest)) return out_of_range();
    return std::any(static_cast<std::int32_t>(n));
  }
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n < lowest || n > highest) return out_of_range();
    return std::any(static_cast<std::int32_t>(n));
  }
  // A fraction or an exponent makes a float even when the value is whole.
  return std::unexpected(invalid_type(*value, "i32"));
}

// When adding a row, keep the argument order equal to the indexes its body passes to Args::get,
// and the reader's stored type equal to the type asked for there; neither is checked at compile
// time. The table is a function-local static, so running tasks can keep pointers to its rows.
const std::vector<cmd::Command>& cmd::command_table() {
  using enum Kind;
  static const ArgSpec device_id{"deviceId", read_optional_text_arg, true};
  static const std::vector<Command> table = {
      {"transcribe_pcm", Task, {}, transcribe_pcm},
      {"load_model", Task, {}, load_model},
      {"start_capture", Sync, {device_id}, start_capture},
      {"stop_capture", Sync, {}, stop_capture},
      {"cancel_capture", Sync, {}, cancel_capture},
      {"list_audio_devices", Sync, {}, list_audio_devices},
      {"engine_status", Sync, {}, engine_status},
      {"model_status", Sync, {}, model_status},
      {"download_model", Task, {}, download_model},
      {"cancel_model_download", Sync, {}, cancel_model_download},
      {"get_vocabulary", Sync, {}, get_vocabulary},
      {"set_vocabulary", Sync, {{"entries", read_vocabulary_arg}}, set_vocabulary},
      {"paste_text", Task, {{"text", read_text_arg}}, paste_text},
      {"update_hotkey", Sync, {{"hotkey", read_text_arg}}, update_hotkey},
      {"get_current_hotkey", Sync, {}, get_current_hotkey},
      {"get_hotkey_warning", Sync, {}, get_hotkey_warning},
      {"get_hotkey_fallback", Sync, {}, get_hotkey_fallback},
      {"clear_hotkey_fallback", Sync, {}, clear_hotkey_fallback},
      {"hide_window", Sync, {}, hide_window},
      {"set_window_mode", Sync, {{"mode", read_window_mode_arg}}, set_window_mode},
      {"set_click_through", Sync, {{"enable", read_bool_arg}}, set_click_through},
      {"save_pill_position", Sync, {{"x", read_i32_arg}, {"y", read_i32_arg}}, save_pill_position},
      {"get_eula_status", Sync, {}, get_eula_status},
      {"accept_eula", Sync, {}, accept_eula},
      {"quit_app", Sync, {}, quit_app},
      {"get_platform", Sync, {}, get_platform},
      {"get_version", Sync, {}, get_version},
      {"get_auto_start", Sync, {}, get_auto_start},
      {"set_auto_start", Sync, {{"enabled", read_bool_arg}}, set_auto_start},
      {"get_always_show_overlay", Sync, {}, get_always_show_overlay},
      {"set_always_show_overlay", Sync, {{"enabled", read_bool_arg}}, set_always_show_overlay},
      {"open_url", Task, {{"url", read_text_arg}}, open_url},
      {"is_enhancer_enabled", Sync, {}, is_enhancer_enabled},
      {"set_enhancer_enabled", Sync, {{"enabled", read_bool_arg}}, set_enhancer_enabled},
      {"get_enhancer_model", Sync, {}, get_enhancer_model},
      {"set_enhancer_model", Sync, {{"model", read_optional_text_arg, true}}, set_enhancer_model},
      {"enhancer_default_model", Sync, {}, enhancer_default_model},
      {"enhancer_has_api_key", Sync, {}, enhancer_has_api_key},
      {"enhancer_clear_api_key", Sync, {}, enhancer_clear_api_key},
      {"check_for_updates", Task, {{"manual", read_bool_arg}}, check_for_updates},
      {"get_pending_update", Sync, {}, get_pending_update},
      {"clear_pending_update", Sync, {}, clear_pending_update},
      {"get_auto_update_enabled", Sync, {}, get_auto_update_enabled},
      {"set_auto_update_enabled", Sync, {{"enabled", read_bool_arg}}, set_auto_update_enabled},
      {"initiate_openrouter_oauth", Task, {}, initiate_openrouter_oauth},
      {"cancel_openrouter_oauth", Sync, {}, cancel_openrouter_oauth},
  };
  return table;
}

// True means that the command was found, not that it succeeded: bad arguments and failing bodies
// are reported through the responder. Names are compared exactly and the first matching row wins.
bool cmd::dispatch(App& app, Call call, const std::vector<Command>& table) {
  const Command* command = nullptr;
  for (const auto& row : table) {
    if (row.name == call.name) {
      command = &row;
      break;
    }
  }
  if (!command) return false;
  // The body's type is tested before the kind, so a coroutine body goes to the pool whatever its
  // row says; the kind decides only for plain bodies.
  if (std::holds_alternative<AsyncBody>(command->body)) {
    (void)app.spawn(run_async(app, *command, std::move(call)));
  } else if (command->kind == Kind::Task) {
    // The row is captured as a pointer and the call is moved into the task, so nothing refers to
    // this function's locals once it has returned.
    app.spawn([&app, command, call = std::move(call)] { run(app, *command, call); });
  } else {
    // A synchronous command has already answered by the time this function returns, so its
    // responder runs inside the caller's own call.
    run(app, *command, call);
  }
  return true;
}

bool dispatch_command(App& app, Call call) { return cmd::dispatch(app, std::move(call), cmd::command_table()); }

Answer cmd::quit_app(App& app, const Args&) {
  // Starting from an error makes a null shell take the same path as a shell that refuses to exit:
  // log, then end the process directly. std::exit does not return, so the page gets an answer, a
  // JSON null, only when the shell accepted the request.
  platform::Result<> asked = std::unexpected(std::string("no shell"));
  if (auto* shell = app.platform().shell) asked = shell->exit(0);
  if (!asked) {
    logging::error(LOG_TARGET, "failed to exit: {}", logging::quote(asked.error()));
    std::exit(0);
  }
  return nullptr;
}

// A std::string turns into the JSON alternative of Answer and reaches the page as a normal result;
// an error text has to be wrapped in Rejection explicitly.
Answer cmd::get_platform(App&, const Args&) { return std::string(PLATFORM_NAME); }

Answer cmd::get_version(App&, const Args&) { return std::string(PRODUCT_VERSION); }

}  // namespace mirelo
