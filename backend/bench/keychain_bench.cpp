// The EULA gate against the real Secret Service (the gnome-keyring that scripts/ci-services
// starts): one gate is one keychain read of the acceptance record plus the hash of the text.
// Bar: 1 ms or less per gate. The references in the same run: a bare D-Bus round trip to the same
// service (its Peer.Ping), and the two calls any read of an item by its attributes takes
// (SearchItems, GetSecrets) made directly on the bus with a plain session: the floor that the
// Secret Service sets.
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "eula.h"
#include "keychain.h"
#include "platform/linux/secret_store.h"

namespace mirelo {
namespace {

using platform::linux_layer::SecretServiceStore;

bool have_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The record under an account of this run, so a user's own acceptance is never touched.
struct GateFixture {
  SecretServiceStore store;
  std::string account = fmt::format("bench_gate_{}", ::getpid());
  GateFixture() {
    (void)keychain_set(store, account,
                       fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash()));
  }
  ~GateFixture() { (void)keychain_delete(store, account); }
  bool gate() {
    auto text = keychain_get(store, account);
    return text && eula_accepted(*text);
  }
};

void BM_EulaGate(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;
  if (!fixture.gate()) return state.SkipWithError("the record could not be stored or read back");
  for (auto _ : state) benchmark::DoNotOptimize(fixture.gate());
}
BENCHMARK(BM_EulaGate)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same gate from a fresh store each time: what a process pays for its first gate.
void BM_EulaGateFirstInProcess(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;
  for (auto _ : state) {
    SecretServiceStore fresh;
    auto text = keychain_get(fresh, fixture.account);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EulaGateFirstInProcess)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SecretServicePing(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return state.SkipWithError("no session bus");
  for (auto _ : state) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) {
      state.SkipWithError("the Secret Service did not answer");
      break;
    }
    g_variant_unref(reply);
  }
  g_object_unref(bus);
}
BENCHMARK(BM_SecretServicePing)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_SecretServiceSearchAndGetSecrets(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;  // the item to find
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return state.SkipWithError("no session bus");
  auto call = [&](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  };
  GVariant* opened = call("OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!opened) return state.SkipWithError("OpenSession failed");
  GVariant* session_output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &session_output, &session);
  for (auto _ : state) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "Mirelo");
    g_variant_builder_add(&attributes, "{ss}", "account", fixture.account.c_str());
    GVariant* found = call("SearchItems", g_variant_new("(a{ss})", &attributes));
    if (!found) {
      state.SkipWithError("SearchItems failed");
      break;
    }
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* secrets = call("GetSecrets", g_variant_new("(@aoo)", unlocked, session));
    g_variant_unref(found);
    GVariant* values = secrets ? g_variant_get_child_value(secrets, 0) : nullptr;
    const bool one = values && g_variant_n_children(values) == 1;
    if (values) g_variant_unref(values);
    if (secrets) g_variant_unref(secrets);
    if (!one) {
      state.SkipWithError("GetSecrets did not give the item");
      break;
    }
  }
  g_variant_unref(session_output);
  g_variant_unref(opened);
  g_object_unref(bus);
}
BENCHMARK(BM_SecretServiceSearchAndGetSecrets)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
