// The EULA gate against the real Secret Service (the gnome-keyring that scripts/ci-services
// starts): one gate is one keychain read of the acceptance record plus the hash of the text.
// Bar: 1 ms or less per gate. Every figure is a median of samples taken in turns in the same
// run, beside the references: a bare D-Bus round trip to the same service (its Peer.Ping); one
// GetSecrets on an item whose path is known, made directly on the bus (the floor for any read of
// the item's current secret); the search and read that a read by attributes alone takes
// (SearchItems, GetSecrets); and libsecret's lookup on a kept, encrypted session (the store's
// read before it remembered where items are).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <benchmark/benchmark.h>

#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eula.h"
#include "keychain.h"
#include "platform/linux/secret_store.h"

namespace mirelo {
namespace {

using platform::linux_layer::SecretServiceStore;
using Clock = std::chrono::steady_clock;

bool have_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

double load_average() {
  double load[3] = {};
  getloadavg(load, 3);
  return load[0];
}

// The record under an account of this run, so a user's own acceptance is never touched.
struct GateFixture {
  SecretServiceStore store;
  std::string account = fmt::format("bench_gate_{}", ::getpid());
  GateFixture() {
    (void)keychain_set(store, account,
                       fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash()));
  }
  ~GateFixture() { (void)keychain_delete(store, account); }
  static bool gate(SecretServiceStore& with, const std::string& account) {
    auto text = keychain_get(with, account);
    return text && eula_accepted(*text);
  }
  bool gate() { return gate(store, account); }
};

/// Direct calls to the service on the process's bus connection, with a plain session: no
/// library between the caller and the bus, no encryption.
struct DirectBus {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* opened = nullptr;
  const char* session = nullptr;
  std::string item;  // the fixture's item path

  explicit DirectBus(const std::string& account) {
    if (!bus) return;
    opened = call("OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened) g_variant_get(opened, "(v&o)", nullptr, &session);
    if (auto paths = search(account); paths && g_variant_n_children(paths) > 0) {
      GVariant* first = g_variant_get_child_value(paths, 0);
      item = g_variant_get_string(first, nullptr);
      g_variant_unref(first);
    }
  }
  ~DirectBus() {
    if (opened) g_variant_unref(opened);
    if (bus) g_object_unref(bus);
  }
  bool ready() const { return session && !item.empty(); }

  GVariant* call(const char* method, GVariant* args, const char* interface = "org.freedesktop.Secret.Service") {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
                                       args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  bool ping() {
    GVariant* reply = call("Ping", nullptr, "org.freedesktop.DBus.Peer");
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  /// The unlocked paths of the account's items.
  GVariant* search(const std::string& account) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "Mirelo");
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* found = call("SearchItems", g_variant_new("(a{ss})", &attributes));
    if (!found) return nullptr;
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    g_variant_unref(found);
    return unlocked;
  }
  bool get_secrets(GVariant* paths) {
    GVariant* secrets = call("GetSecrets", g_variant_new("(@aoo)", paths, session));
    GVariant* values = secrets ? g_variant_get_child_value(secrets, 0) : nullptr;
    const bool one = values && g_variant_n_children(values) == 1;
    if (values) g_variant_unref(values);
    if (secrets) g_variant_unref(secrets);
    return one;
  }
  bool read_known_path() {
    const char* paths[] = {item.c_str()};
    return get_secrets(g_variant_new_objv(paths, 1));
  }
  bool search_and_read(const std::string& account) {
    GVariant* paths = search(account);
    return paths && get_secrets(paths);
  }
};

/// libsecret's lookup on a kept service with an encrypted session.
struct LibsecretLookup {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  ~LibsecretLookup() {
    if (service) g_object_unref(service);
  }
  bool gate(const std::string& account) {
    static const SecretSchema schema = {
        "com.mirelo.app.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GHashTable* attributes =
        secret_attributes_build(&schema, "service", "Mirelo", "account", account.c_str(), nullptr);
    SecretValue* value = secret_service_lookup_sync(service, &schema, attributes, nullptr, nullptr);
    g_hash_table_unref(attributes);
    if (!value) return false;
    const bool accepted = eula_accepted(secret_value_get_text(value));
    secret_value_unref(value);
    return accepted;
  }
};

/// One measured step; `setup`, when given, runs untimed just before it.
struct Step {
  std::string name;
  std::function<bool()> run;
  std::function<void()> setup = {};
};

/// Times each step once per iteration, in a rotating order so that none always runs first, and
/// reports the medians in microseconds, each one's ratio to the first step, and the load.
void interleave(benchmark::State& state, const std::vector<Step>& steps) {
  std::vector<std::vector<double>> samples(steps.size());
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[(turn + k) % steps.size()];
      if (step.setup) step.setup();
      const auto start = Clock::now();
      const bool ok = step.run();
      samples[(turn + k) % steps.size()].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!ok) return state.SkipWithError(fmt::format("{} failed", step.name).c_str());
    }
    ++turn;
  }
  const double reference = median(samples[0]);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    state.counters[steps[i].name + "_us"] = median(samples[i]);
    if (i > 0) state.counters[steps[i].name + "/" + steps[0].name] = median(samples[i]) / reference;
  }
  state.counters["loadavg"] = load_average();
}

// A gate in a running program (its store has read the record before) beside the references.
void BM_EulaGateVersusReferences(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;
  if (!fixture.gate()) return state.SkipWithError("the record could not be stored or read back");
  DirectBus direct(fixture.account);
  LibsecretLookup old_path;
  if (!direct.ready() || !old_path.service) return state.SkipWithError("no direct session with the service");
  interleave(state, {
                        {"ping", [&] { return direct.ping(); }},
                        {"gate", [&] { return fixture.gate(); }},
                        {"get_secrets", [&] { return direct.read_known_path(); }},
                        {"search_get_secrets", [&] { return direct.search_and_read(fixture.account); }},
                        {"libsecret_lookup", [&] { return old_path.gate(fixture.account); }},
                    });
}
BENCHMARK(BM_EulaGateVersusReferences)->Iterations(2000)->Unit(benchmark::kMillisecond);

// A gate as a dictation meets it: after seconds in which nothing used the bus or the service
// (the recording), beside the same references after the same quiet.
void BM_GateAfterQuietVersusReferences(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;
  if (!fixture.gate()) return state.SkipWithError("the record could not be stored or read back");
  DirectBus direct(fixture.account);
  if (!direct.ready()) return state.SkipWithError("no direct session with the service");
  const auto quiet = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  interleave(state, {
                        {"ping", [&] { return direct.ping(); }, quiet},
                        {"gate", [&] { return fixture.gate(); }, quiet},
                        {"get_secrets", [&] { return direct.read_known_path(); }, quiet},
                    });
}
BENCHMARK(BM_GateAfterQuietVersusReferences)->Iterations(15)->Unit(benchmark::kMillisecond);

// The first gate of a process: from a store that has not connected yet, and from one whose
// connection `prepare` made beforehand (what run() does while the window is built).
void BM_FirstGateVersusReferences(benchmark::State& state) {
  if (!have_service()) return state.SkipWithError("no session bus (source the env of scripts/ci-services)");
  GateFixture fixture;
  DirectBus direct(fixture.account);
  if (!direct.ready()) return state.SkipWithError("no direct session with the service");
  std::optional<SecretServiceStore> unprepared, prepared;
  interleave(state, {
                        {"ping", [&] { return direct.ping(); }},
                        {"first_gate_unprepared", [&] { return GateFixture::gate(*unprepared, fixture.account); },
                         [&] { unprepared.emplace(); }},
                        {"first_gate_prepared", [&] { return GateFixture::gate(*prepared, fixture.account); },
                         [&] {
                           prepared.emplace();
                           prepared->prepare();
                         }},
                    });
}
BENCHMARK(BM_FirstGateVersusReferences)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
