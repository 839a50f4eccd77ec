/*
 * Obtains the compiled filter through a chain of asynchronous WebKit calls: load it from the
 * store, else compile and save it there, else compile it once more in a private folder. One
 * Preparation travels down the chain; each step releases it into the callback's data and the
 * callback takes it back, so it has one owner at a time. The paths end in finish, which reports
 * the outcome and lets the Preparation go.
 */
#include "platform/linux/content_filter.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "logging.h"

namespace mirelo::linux_shell {
namespace {

constexpr std::string_view TARGET = "mirelo_lib::shell";
// The sweep of old filters recognises its own entries by this prefix; after a change, entries
// under the former prefix stay in the store.
constexpr std::string_view IDENTIFIER_PREFIX = "embedded-only";
// Order matters: the first rule blocks everything, and a later match lifts that block. A mirelo:
// address matches the first and second rules and loads; an https: address matches the first alone
// and stays blocked. An exception placed above the block would have no effect.
constexpr std::string_view CONTENT_RULES = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^mirelo:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

using Done = std::function<void(WebKitUserContentFilter*, const std::string&)>;

// State of one request, holding its own reference to the store. Destroying it also removes the
// private folder, so it must outlive the compilation there.
struct Preparation {
  std::string id;
  Done done;
  WebKitUserContentFilterStore* store = nullptr;
  std::filesystem::path private_folder;  // the fallback store's folder, if one was made
  ~Preparation() {
    if (store) g_object_unref(store);
    if (!private_folder.empty()) {
      // The compiled filter is held in memory from here on; the folder was only its way in.
      std::error_code ec;
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove_all(private_folder, ec);
    }
  }
};

// Takes over the error and frees it, copying the text first because it belongs to the error. Null
// is accepted.
std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// Declared ahead because compile and compile_privately call each other.
void compile(std::unique_ptr<Preparation> prep, bool fallback);

// Lends the filter to the callback and then drops the reference the WebKit call returned, so a
// callback that keeps the filter must take its own. The Preparation is destroyed after the
// callback has run.
void finish(std::unique_ptr<Preparation> prep, WebKitUserContentFilter* filter, const std::string& failure) {
  prep->done(filter, failure);
  if (filter) webkit_user_content_filter_unref(filter);
}

// Filters stored under an earlier identifier (older rules) would otherwise stay on disk for good.
void forget_stale(WebKitUserContentFilterStore* store, const std::string& current) {
  // Carries its own store reference because the Preparation may be gone before the list of
  // identifiers arrives.
  struct Sweep {
    WebKitUserContentFilterStore* store;
    std::string current;
  };
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sweep> sweep(static_cast<Sweep*>(data));
        gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result);
        // A failed listing gives null, which skips the loop and which g_strfreev accepts.
        for (gchar** id = ids; id && *id; ++id) {
          const std::string_view name(*id);
          if (name.starts_with(IDENTIFIER_PREFIX) && name != sweep->current)
            webkit_user_content_filter_store_remove(
                sweep->store, *id, nullptr,
                +[](GObject* store, GAsyncResult* removed, gpointer) {
                  // A filter that stays is only a file too many; nothing depends on its removal.
                  (void)webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                                                       removed, nullptr);
                },
                nullptr);
        }
        g_strfreev(ids);
        g_object_unref(sweep->store);
      },
      new Sweep{WEBKIT_USER_CONTENT_FILTER_STORE(g_object_ref(store)), current});
}

// The data folder's store is unusable: compile into a folder of our own, readable by us alone.
void compile_privately(std::unique_ptr<Preparation> prep, const std::string& why) {
  logging::warn(TARGET, "[shell] content filter cannot be stored: {}; compiling it in a private folder", logging::quote(why));
  const char* runtime = g_get_user_runtime_dir();
  // The runtime directory is tried first, then the temporary one; a base that is missing or
  // refuses the new folder is passed over.
  for (const char* base : {runtime, g_get_tmp_dir()}) {
    if (!base) continue;
    std::string pattern = (std::filesystem::path(base) / "mirelo-filter-XXXXXX").string();
    // mkdtemp creates the folder with access for its owner alone and writes the chosen name over
    // the X's, hence the mutable string.
    if (!::mkdtemp(pattern.data())) continue;
    prep->private_folder = pattern;
    g_object_unref(prep->store);
    prep->store = webkit_user_content_filter_store_new(pattern.c_str());
    // Passing true makes a second failure final instead of leading back here.
    return compile(std::move(prep), true);
  }
  finish(std::move(prep), nullptr, why + "; no private folder could be made");
}

void compile(std::unique_ptr<Preparation> prep, bool fallback) {
  GBytes* rules = g_bytes_new_static(CONTENT_RULES.data(), CONTENT_RULES.size());
  // Read out before the call below, whose arguments are evaluated in no fixed order: moving prep
  // first would leave nothing to read these from.
  WebKitUserContentFilterStore* store = prep->store;
  const std::string id = prep->id;
  struct Step {
    std::unique_ptr<Preparation> prep;
    bool fallback;
  };
  webkit_user_content_filter_store_save(
      store, id.c_str(), rules, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (filter) {
          // Sweeps the lasting store alone, as a private folder is removed whole. It must come
          // before finish, which takes the Preparation away.
          if (!step->fallback) forget_stale(step->prep->store, step->prep->id);
          return finish(std::move(step->prep), filter, {});
        }
        const std::string message = take_message(error);
        if (step->fallback) return finish(std::move(step->prep), nullptr, message);
        compile_privately(std::move(step->prep), message);
      },
      new Step{std::move(prep), fallback});
  g_bytes_unref(rules);
}

}  // namespace

std::string content_filter_identifier() {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(CONTENT_RULES.data()),
                                              CONTENT_RULES.size());
  // The first 16 of the digest's 64 hex digits are kept, giving a 30-character name: the
  // 13-character prefix, a hyphen and the digits. Any edit to the rules' text, even to spacing,
  // changes the digest and so forces a new compilation.
  std::string id = std::string(IDENTIFIER_PREFIX) + "-" + std::string(digest, 16);
  g_free(digest);
  return id;
}

void prepare_content_filter(const std::filesystem::path& folder, Done done) {
  auto prep = std::make_unique<Preparation>();
  prep->id = content_filter_identifier();
  prep->done = std::move(done);
  prep->store = webkit_user_content_filter_store_new(folder.c_str());
  // Copied out because releasing prep in the argument list may happen before the other arguments
  // are read.
  WebKitUserContentFilterStore* store = prep->store;
  const std::string id = prep->id;
  // Compiling costs far more than reading what an earlier start compiled.
  webkit_user_content_filter_store_load(
      store, id.c_str(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Preparation> prep(static_cast<Preparation*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (filter) return finish(std::move(prep), filter, {});
        if (error) g_error_free(error);  // missing or from another WebKit: compiled anew
        compile(std::move(prep), false);
      },
      prep.release());
}

}  // namespace mirelo::linux_shell
