// The EULA gate against the real Secret Service (the gnome-keyring that scripts/ci-services
// starts): one gate is one keychain read of the acceptance record plus the hash of the text.
// Bar: 1 ms or less per gate. The reference in the same run is a bare D-Bus round trip to the
// same service (its Peer.Ping), the floor that any read through the bus pays.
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

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
