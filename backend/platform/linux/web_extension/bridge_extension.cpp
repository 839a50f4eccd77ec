// Runs inside the web process. Gives the bridge script a native way to hand a call to the program
// as one message, so that large bodies (a recording, there and back) cross the process boundary in
// one piece instead of the URI scheme's small chunks. The program checks the invoke key and
// dispatches the call exactly as it does for calls that arrive through the scheme.
//
// The message's name carries the call ("mirelo-invoke", content type, key and command, separated
// by line feeds). A text body travels as the message's byte string; a byte body travels in a
// memory file passed with the message (parameter: its handle), because the program checks every
// byte string from the web process element by element, which costs more than the copy itself.
// The reply is named "ok\n<content type>" or "error\n<content type>" and carries the answer the
// same way: text as a byte string, bytes in a memory file.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "memory_file.h"
#include "timing_marks.h"

namespace {

using namespace mirelo;

constexpr const char* NATIVE_PROPERTY = "__MIRELO_NATIVE__";

void answer(JSCValue* done, bool ok, const char* content_type, JSCValue* body) {
  JSCValue* result =
      jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, content_type, JSC_TYPE_VALUE, body, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  timing::mark("page: answer arrives");
  JSCValue* done = static_cast<JSCValue*>(data);
  JSCContext* context = jsc_value_get_context(done);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    JSCValue* text = jsc_value_new_string(context, error ? error->message : "the program did not answer");
    answer(done, false, "text/plain; charset=utf-8", text);
    g_object_unref(text);
    if (error) g_error_free(error);
    g_object_unref(done);
    return;
  }
  const std::string name = webkit_user_message_get_name(reply);
  const auto split = name.find('\n');
  bool ok = name.compare(0, split, "ok") == 0;
  const std::string type = split == std::string::npos ? std::string() : name.substr(split + 1);
  GVariant* params = webkit_user_message_get_parameters(reply);
  GUnixFDList* files = webkit_user_message_get_fd_list(reply);
  JSCValue* value;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_HANDLE) && files) {
    // JavaScriptCore takes no memory it did not allocate itself (its heap cage forbids it), so the
    // bytes are read once, into a buffer of its own.
    const int fd = g_unix_fd_list_get(files, g_variant_get_handle(params), nullptr);
    struct stat st {};
    const gsize size = fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 ? gsize(st.st_size) : 0;
    JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
    value = jsc_value_constructor_call(constructor, G_TYPE_UINT64, guint64(size), G_TYPE_NONE);
    g_object_unref(constructor);
    if (size > 0 && !memory_files::read_exactly(fd, jsc_value_array_buffer_get_data(value, nullptr), size)) {
      g_object_unref(value);
      value = jsc_value_new_string(context, "cannot read the answer");
      ok = false;
    }
    if (fd >= 0) close(fd);
  } else {
    gsize size = 0;
    const void* bytes = params && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)
                            ? g_variant_get_fixed_array(params, &size, 1)
                            : nullptr;
    GBytes* text = g_bytes_new(bytes, size);
    value = jsc_value_new_string_from_bytes(context, text);
    g_bytes_unref(text);
  }
  timing::mark("page: answer read");
  answer(done, ok, type.c_str(), value);
  timing::mark("page: answer handled");
  g_object_unref(value);
  g_object_unref(reply);
  g_object_unref(done);
}

// The bytes of an ArrayBuffer or a typed array, or none for any other value.
bool view_bytes(JSCValue* body, const void** data, gsize* size) {
  *data = nullptr;
  *size = 0;
  if (jsc_value_is_array_buffer(body)) {
    *data = jsc_value_array_buffer_get_data(body, size);
    return true;
  }
  if (jsc_value_is_typed_array(body)) {
    gsize length = 0;
    *data = jsc_value_typed_array_get_data(body, &length);
    *size = jsc_value_typed_array_get_size(body);
    return true;
  }
  return false;
}

// send(command, key, contentType, body, done, pageId): body is a string (JSON) or bytes.
void send(GPtrArray* args, gpointer data) {
  auto* extension = static_cast<WebKitWebExtension*>(data);
  if (args->len != 6) return;
  auto arg = [args](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  JSCValue* done = arg(4);
  if (!jsc_value_is_function(done)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(extension, guint64(jsc_value_to_double(arg(5))));
  if (!page) return;

  const auto sends = timing::now();
  std::string name = "mirelo-invoke";
  for (guint i : {2u, 1u, 0u}) {  // content type, key, command: the command last, it may hold anything
    char* text = jsc_value_to_string(arg(i));
    name += '\n';
    name += text ? text : "";
    g_free(text);
  }
  const void* bytes = nullptr;
  gsize size = 0;
  WebKitUserMessage* message;
  if (view_bytes(arg(3), &bytes, &size)) {
    const int fd = memory_files::write_memory_file(bytes, size);
    if (fd < 0) {
      JSCValue* text = jsc_value_new_string(jsc_value_get_context(done), "cannot pass the call's body");
      answer(done, false, "text/plain; charset=utf-8", text);
      g_object_unref(text);
      return;
    }
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    message = webkit_user_message_new_with_fd_list(name.c_str(), g_variant_new_handle(0), files);
    g_object_unref(files);
  } else {
    char* text = jsc_value_to_string(arg(3));
    GBytes* json = g_bytes_new_take(text, text ? std::strlen(text) : 0);
    message = webkit_user_message_new(name.c_str(), g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, json, TRUE));
    g_bytes_unref(json);
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, &on_reply, g_object_ref(done));
  if (timing::enabled()) timing::mark("page: sends " + name.substr(name.rfind('\n') + 1), -1, sends);
  timing::mark("page: sent", static_cast<long long>(size));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function_variadic(context, "send", G_CALLBACK(&send), data, nullptr, G_TYPE_NONE);
  // The page id travels with each call, so that the answer comes back to the page that asked.
  char* script = g_strdup_printf(
      "(function (send) { return function (c, k, t, b, d) { send(c, k, t, b, d, %" G_GUINT64_FORMAT "); }; })",
      webkit_web_page_get_id(page));
  JSCValue* binder = jsc_context_evaluate(context, script, -1);
  g_free(script);
  JSCValue* bound = jsc_value_function_call(binder, JSC_TYPE_VALUE, function, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so that the bridge script can take it off the window once it holds it.
  jsc_value_object_define_property_data(global, NATIVE_PROPERTY, JSC_VALUE_PROPERTY_CONFIGURABLE, bound);
  g_object_unref(global);
  g_object_unref(bound);
  g_object_unref(binder);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                   extension);
}
