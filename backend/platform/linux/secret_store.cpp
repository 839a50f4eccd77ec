#include "platform/linux/secret_store.h"

// The calls by object path (read an item where it was found before) are in the part of the API
// that libsecret keeps for callers who accept changes.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging.h"

namespace mirelo::platform::linux_layer {

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib::keychain";

const SecretSchema* schema() {
  // Matching ignores the schema name, so items written by other tools with the same two
  // attributes are found as well.
  static const SecretSchema value = {
      "com.mirelo.app.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &value;
}

/// One keychain operation's wait on the Secret Service: each asynchronous libsecret call is
/// started with the store's main context as this thread's default, so that its reply is
/// dispatched there, and that context is run until the reply has come. A timer on the same
/// context cancels the call when the operation's time is up; no thread is started.
class BoundedWait {
 public:
  BoundedWait(GMainContext* context, std::chrono::milliseconds limit)
      : context_(context), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {
    g_main_context_push_thread_default(context_);
  }
  ~BoundedWait() { g_main_context_pop_thread_default(context_); }
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

  /// Runs `start(cancellable, callback, data)` to its reply; the caller finishes the call with
  /// the result and unrefs it.
  template <class Start>
  GAsyncResult* run(Start start) {
    Pending pending{g_cancellable_new(), nullptr, false};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          p->expired = true;
          g_cancellable_cancel(p->cancellable);
          return G_SOURCE_REMOVE;
        },
        &pending, nullptr);
    g_source_attach(timer, context_);
    start(pending.cancellable,
          +[](GObject*, GAsyncResult* result, gpointer data) {
            static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
          },
          &pending);
    // A cancelled call still answers (with G_IO_ERROR_CANCELLED), promptly.
    while (!pending.result) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(pending.cancellable);
    expired_ = expired_ || pending.expired;
    return pending.result;
  }

  /// Whether a call was given up for lack of time.
  bool expired() const { return expired_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  struct Pending {
    GCancellable* cancellable;
    GAsyncResult* result;
    bool expired;
  };
  GMainContext* context_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

CredentialError describe(const GError* error, const BoundedWait& wait) {
  if (wait.expired() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return {CredentialErrorKind::NoStorageAccess,
            fmt::format("the Secret Service did not answer within {} ms", wait.limit().count())};
  // No bus, no service on it, a refused connection or a locked or missing collection: the
  // storage cannot be reached. Anything else is the service failing.
  bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                     g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                     g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
  return {unreachable ? CredentialErrorKind::NoStorageAccess : CredentialErrorKind::PlatformFailure,
          error->message ? error->message : "unknown error"};
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t c;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      c = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      c = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      c = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values beyond U+10FFFF are not UTF-8.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

/// The connection to the Secret Service, kept for the store's life: the service proxy with its
/// open session, and the main context on which every call of the store waits.
struct SecretServiceStore::Session {
  using Key = std::pair<std::string, std::string>;  // service, account

  std::mutex mutex;  // one call at a time: they share the context
  GMainContext* context = g_main_context_new();
  // The session bus, kept while it is open. libsecret asks GLib for the same shared connection.
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
  GDBusConnection* item_bus = nullptr;  // where item_watch is subscribed
  guint item_watch = 0;
  // Where each item was found last. A read goes there directly, one call to the service, and
  // searches again only when the service has nothing unlocked there or reported the item changed
  // or deleted: the place is remembered, never the secret.
  std::map<Key, std::string> places;
  // Items the service reported changed or deleted during the read under way.
  std::set<std::string> changed;

  ~Session() {
    forget();
    drop_bus();
    g_main_context_unref(context);
  }

  /// The kept service, opened (with its session) on first use, after a failure, or once the bus
  /// it was opened on has closed.
  SecretService* connect(BoundedWait& wait, GError** error) {
    if (service && bus && !g_dbus_connection_is_closed(bus)) return service;
    forget();
    if (!open_bus(wait, error)) return nullptr;
    GAsyncResult* result = wait.run([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
    });
    service = secret_service_open_finish(result, error);
    g_object_unref(result);
    if (service) watch_items();
    return service;
  }

  /// GLib's shared session-bus connection ends the whole process (SIGTERM) when the bus goes away,
  /// unless told otherwise. So the store takes that connection before libsecret does and tells it
  /// otherwise: a lost bus only makes the keychain unreachable. The first call after the loss
  /// finds the kept connection closed and says so, once; once a bus runs again (a new daemon at
  /// the same address), a call connects anew, as GLib makes a new shared connection when nobody
  /// holds the closed one any more.
  bool open_bus(BoundedWait& wait, GError** error) {
    // A closed connection's announcement is queued on the context it was made on (this one, when
    // the store made it) and holds the connection until it has run: let it run first.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (bus && !g_dbus_connection_is_closed(bus)) return true;
    if (bus)
      logging::warn(LOG_TARGET, "[keychain] session bus lost; the keychain is unreachable until a session bus runs again");
    drop_bus();
    GAsyncResult* result = wait.run([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
    });
    bus = g_bus_get_finish(result, error);
    g_object_unref(result);
    if (!bus) return false;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (g_dbus_connection_is_closed(bus)) {
      // Still held elsewhere in the program: GLib hands out the closed connection until it is let go.
      drop_bus();
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
      return false;
    }
    return true;
  }

  void drop_bus() {
    if (bus) g_object_unref(std::exchange(bus, nullptr));
  }

  /// An item that changes may no longer be the one its place was remembered for (its attributes
  /// or lock changed, it was deleted), so every change the service announces drops that place.
  /// The service sends the announcement before it answers any later call, and both are
  /// dispatched on this store's context in the order they came, so a read that follows a change
  /// sees it by the time the read's own answer is handled. Announcements only ever make the store
  /// search again, so one that does not come from the service costs a search and nothing more.
  void watch_items() {
    item_bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))));
    item_watch = g_dbus_connection_signal_subscribe(
        item_bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
            gpointer data) {
          if (std::string_view(member) == "ItemCreated" ||
              !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(o)")))
            return;
          const gchar* item = nullptr;
          g_variant_get(parameters, "(&o)", &item);
          auto* self = static_cast<Session*>(data);
          self->changed.insert(item);
          std::erase_if(self->places, [&](const auto& place) { return place.second == item; });
        },
        this, nullptr);
  }

  /// After an error the connection may be what failed (a restarted or vanished service); the
  /// next call opens a new one.
  void forget() {
    if (item_watch) g_dbus_connection_signal_unsubscribe(item_bus, std::exchange(item_watch, 0));
    if (item_bus) g_object_unref(std::exchange(item_bus, nullptr));
    if (service) g_object_unref(std::exchange(service, nullptr));
    places.clear();
  }

  /// Runs `operation(service, error)` on the kept connection. A connection kept from earlier
  /// calls may have outlived the service it was made to (restarted: the session it opened is
  /// gone, the name has a new owner), so when it fails it is replaced and the operation tried
  /// once more, within the same time limit. The operation must be safe to repeat.
  template <class Operation>
  std::optional<CredentialError> attempt(BoundedWait& wait, Operation operation) {
    for (int round = 0;; ++round) {
      const bool kept = service != nullptr;
      ErrorGuard guard;
      if (SecretService* secrets = connect(wait, &guard.error)) operation(secrets, &guard.error);
      if (!guard.error) return std::nullopt;
      forget();
      if (!kept || round > 0 || wait.expired()) return describe(guard.error, wait);
    }
  }

  /// The secret of the unlocked item at `path`, or none when there is none there (gone or locked).
  SecretValue* read_at(BoundedWait& wait, const std::string& path, GError** error) {
    changed.clear();
    GAsyncResult* result = wait.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_get_secret_for_dbus_path(service, path.c_str(), cancellable, done, data);
    });
    SecretValue* value = secret_service_get_secret_for_dbus_path_finish(service, result, error);
    g_object_unref(result);
    // Announcements the service sent before its answer are queued on the context with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    return value;
  }

  /// The item's secret, or none when there is no such item: one call where the item was found
  /// before, otherwise a search and a read (or libsecret's lookup, which unlocks a locked item).
  SecretValue* lookup(BoundedWait& wait, const Key& key, GHashTable* attributes, GError** error) {
    // Announcements that came between calls drop their places first.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (auto place = places.find(key); place != places.end()) {
      const std::string path = place->second;
      SecretValue* value = read_at(wait, path, error);
      if (!value && *error) return nullptr;
      if (value && !changed.contains(path)) return value;
      if (value) secret_value_unref(value);
      places.erase(key);
    }
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GAsyncResult* result = wait.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_search_for_dbus_paths(service, schema(), attributes, cancellable, done, data);
    });
    const bool searched = secret_service_search_for_dbus_paths_finish(service, result, &unlocked, &locked, error);
    g_object_unref(result);
    SecretValue* value = nullptr;
    if (searched && unlocked && unlocked[0]) {
      const std::string path = unlocked[0];
      value = read_at(wait, path, error);
      if (value && !changed.contains(path)) places[key] = path;
    } else if (searched && locked && locked[0]) {
      result = wait.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_lookup(service, schema(), attributes, cancellable, done, data);
      });
      value = secret_service_lookup_finish(service, result, error);
      g_object_unref(result);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    return value;
  }
};

namespace {

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), session_(std::make_unique<Session>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::prepare() {
  std::lock_guard lock(session_->mutex);
  BoundedWait wait(session_->context, call_timeout_);
  ErrorGuard guard;
  if (!session_->connect(wait, &guard.error)) session_->forget();
}

std::expected<std::string, CredentialError> SecretServiceStore::get(std::string_view service,
                                                                    std::string_view account) {
  const Session::Key key{std::string(service), std::string(account)};
  const Attributes attributes{key.first, key.second};
  std::lock_guard lock(session_->mutex);
  BoundedWait wait(session_->context, call_timeout_);
  SecretValue* value = nullptr;
  if (auto failed = session_->attempt(wait, [&](SecretService*, GError** error) {
        value = session_->lookup(wait, key, attributes.table, error);
        if (value && *error) secret_value_unref(std::exchange(value, nullptr));
      }))
    return std::unexpected(std::move(*failed));
  if (!value) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "No matching item"});
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data, length);
  secret_value_unref(value);
  if (!valid_utf8(secret))
    return std::unexpected(CredentialError{CredentialErrorKind::BadEncoding, "the secret is not UTF-8"});
  return secret;
}

std::expected<void, CredentialError> SecretServiceStore::set(std::string_view service, std::string_view account,
                                                             std::string_view secret) {
  const Session::Key key{std::string(service), std::string(account)};
  const Attributes attributes{key.first, key.second};
  const std::string label = fmt::format("{}: {}", service, account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::lock_guard lock(session_->mutex);
  BoundedWait wait(session_->context, call_timeout_);
  gboolean stored = FALSE;
  // Storing under the same attributes replaces the earlier item; a new item is found by the next
  // read's search.
  session_->places.erase(key);
  auto failed = session_->attempt(wait, [&](SecretService* secrets, GError** error) {
    GAsyncResult* result = wait.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_store(secrets, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                           cancellable, done, data);
    });
    stored = secret_service_store_finish(secrets, result, error);
    g_object_unref(result);
  });
  secret_value_unref(value);
  if (failed) return std::unexpected(std::move(*failed));
  if (!stored) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the item was not stored"});
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  const Session::Key key{std::string(service), std::string(account)};
  const Attributes attributes{key.first, key.second};
  std::lock_guard lock(session_->mutex);
  BoundedWait wait(session_->context, call_timeout_);
  gboolean removed = FALSE;
  session_->places.erase(key);
  auto failed = session_->attempt(wait, [&](SecretService* secrets, GError** error) {
    GAsyncResult* result = wait.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_service_clear(secrets, schema(), attributes.table, cancellable, done, data);
    });
    removed = secret_service_clear_finish(secrets, result, error);
    g_object_unref(result);
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!removed) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "No matching item"});
  return {};
}

}  // namespace mirelo::platform::linux_layer
