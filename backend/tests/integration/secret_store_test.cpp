#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app.h"
#include "commands.h"
#include "eula.h"
#include "keychain.h"
#include "logging.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/secret_store.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using platform::CredentialErrorKind;
using platform::linux_layer::SecretServiceStore;

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Runs a shell command and hands back its standard output.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

/// The process that owns org.freedesktop.secrets on the session bus, or 0.
pid_t secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

/// Each test works on accounts of its own and removes them afterwards.
struct SecretService : ::testing::Test {
  SecretServiceStore store{5s};
  std::vector<std::string> accounts;

  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || secret_service_pid() == 0)
      GTEST_SKIP() << "no Secret Service on the session bus (scripts/ci-services starts one)";
  }
  void TearDown() override {
    for (const auto& account : accounts) (void)store.remove("Mirelo", account);
  }
  std::string account(std::string name) {
    name += "_" + std::to_string(::getpid());
    accounts.push_back(name);
    return name;
  }
};

TEST_F(SecretService, StoresReplacesReadsAndDeletesOneItemPerName) {
  const std::string name = account("openrouter_api_key");
  EXPECT_EQ(keychain_get(store, name), std::nullopt);
  EXPECT_EQ(store.get("Mirelo", name).error().kind, CredentialErrorKind::NoEntry);

  ASSERT_TRUE(keychain_set(store, name, "sk-or-first"));
  ASSERT_TRUE(keychain_set(store, name, "sk-or-second \xE2\x9C\x93"));
  EXPECT_EQ(keychain_get(store, name), "sk-or-second \xE2\x9C\x93");
  // Another service's item of the same account is another item.
  EXPECT_EQ(store.get("Other", name).error().kind, CredentialErrorKind::NoEntry);

  // Found by the two attributes alone, as any Secret Service tool sees it, and only once.
  EXPECT_EQ(run("secret-tool lookup service Mirelo account " + name), "sk-or-second \xE2\x9C\x93");
  std::string listing = run("secret-tool search --all service Mirelo account " + name + " 2>&1");
  std::size_t items = 0;
  for (std::size_t at = listing.find("secret = "); at != std::string::npos; at = listing.find("secret = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << listing;

  EXPECT_TRUE(keychain_delete(store, name));
  EXPECT_EQ(keychain_get(store, name), std::nullopt);
  EXPECT_EQ(store.remove("Mirelo", name).error().kind, CredentialErrorKind::NoEntry);
  EXPECT_TRUE(keychain_delete(store, name));
}

TEST_F(SecretService, ASecretThatIsNotUtf8ReadsAsNone) {
  const std::string cases[] = {"\xFF\xFE", "caf\xC3", "\xC0\xAF", "\xED\xA0\x80"};
  for (const auto& bytes : cases) {
    const std::string name = account("not_utf8");
    std::string escaped;
    for (unsigned char c : bytes) escaped += fmt::format("\\{:03o}", c);  // octal: /bin/sh's printf has no \x
    ASSERT_EQ(std::system(("printf '" + escaped + "' | secret-tool store --label=probe service Mirelo account " + name).c_str()), 0);
    auto read = store.get("Mirelo", name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialErrorKind::BadEncoding) << escaped;
    EXPECT_EQ(keychain_get(store, name), std::nullopt);
  }
}

TEST_F(SecretService, AcceptingTheLicenceLeavesTheRecordWhereToolsFindIt) {
  // The licence item has a fixed name; keep whatever another run left and put it back.
  auto earlier = store.get("Mirelo", "eula_acceptance");
  fake::FakeShell shell;
  App app(platform::Platform{.shell = &shell, .credentials = &store});
  ASSERT_EQ(cmd::accept_eula(app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));

  std::string shown = run("secret-tool lookup service Mirelo account eula_acceptance");
  EXPECT_TRUE(shown.starts_with("{\"hash\":\"" + current_eula_hash() + "\",\"accepted_at_unix\":")) << shown;
  EXPECT_TRUE(eula_status(store).accepted);
  EXPECT_TRUE(eula_gate(store));

  if (earlier) {
    ASSERT_TRUE(store.set("Mirelo", "eula_acceptance", *earlier));
  } else {
    ASSERT_TRUE(store.remove("Mirelo", "eula_acceptance"));
    EXPECT_EQ(eula_gate(store).error(), "EULA not accepted");
  }
}

// The store keeps its connection to the service, never the items: each gate sees what another
// program (here secret-tool) left in the keychain since the gate before.
TEST_F(SecretService, EveryGateSeesTheRecordAsOtherProgramsLeftIt) {
  auto earlier = store.get("Mirelo", "eula_acceptance");
  const std::string valid = fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash());
  std::string upper = current_eula_hash();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string foreign = fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", upper);
  auto store_elsewhere = [](const std::string& text) {
    return std::system(("printf '%s' '" + text + "' | secret-tool store --label=elsewhere service Mirelo account eula_acceptance").c_str());
  };
  struct Step {
    const char* what;
    std::function<int()> change;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {"stored", [&] { return store_elsewhere(valid); }, true},
      {"cleared", [] { return std::system("secret-tool clear service Mirelo account eula_acceptance"); }, false},
      {"stored again", [&] { return store_elsewhere(valid); }, true},
      {"replaced by another text's record", [&] { return store_elsewhere(foreign); }, false},
      {"replaced by this text's record", [&] { return store_elsewhere(valid); }, true},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(step.change(), 0) << step.what;
    EXPECT_EQ(eula_gate(store).has_value(), step.accepted) << step.what;
    EXPECT_EQ(eula_status(store).accepted, step.accepted) << step.what;
  }

  if (earlier) {
    ASSERT_TRUE(store.set("Mirelo", "eula_acceptance", *earlier));
  } else {
    ASSERT_TRUE(store.remove("Mirelo", "eula_acceptance"));
  }
}

// The store reads an item where it found it before, in one call; every read must still see what
// other programs did to the item since. Each state is read twice: once after the change, once
// more from where that read found the item.
TEST_F(SecretService, ReadsFollowTheItemThroughWhatOtherProgramsDo) {
  const std::string name = account("followed");
  const std::string elsewhere = account("moved_away");
  auto tool_store = [&](const std::string& text) {
    return std::system(("printf '%s' '" + text + "' | secret-tool store --label=other service Mirelo account " + name).c_str());
  };
  auto tool_clear = [&] { return std::system(("secret-tool clear service Mirelo account " + name).c_str()); };
  // The item's object path, as the service lists it.
  auto path = [&] {
    std::string listing = run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                              "--method org.freedesktop.Secret.Service.SearchItems \"{'service': 'Mirelo', 'account': '" +
                              name + "'}\"");
    auto at = listing.find("objectpath '");
    if (at == std::string::npos) return std::string();
    at += 12;
    return listing.substr(at, listing.find('\'', at) - at);
  };
  std::string created_at;
  struct Step {
    const char* what;
    std::function<int()> change;
    std::optional<std::string> read;
  };
  const std::vector<Step> steps = {
      {"absent", [] { return 0; }, std::nullopt},
      {"created", [&] { return tool_store("one"); }, "one"},
      {"replaced", [&] { return tool_store("two"); }, "two"},
      {"deleted and created again",
       [&] {
         created_at = path();
         return tool_clear() == 0 && tool_store("three") == 0 && path() != created_at ? 0 : 1;
       },
       "three"},
      {"moved to another account",
       [&] {
         return std::system(("gdbus call --session --dest org.freedesktop.secrets --object-path " + path() +
                             " --method org.freedesktop.DBus.Properties.Set org.freedesktop.Secret.Item Attributes "
                             "\"<{'service': 'Mirelo', 'account': '" + elsewhere + "'}>\" >/dev/null")
                                .c_str());
       },
       std::nullopt},
      {"created once more", [&] { return tool_store("four"); }, "four"},
      {"deleted", [&] { return tool_clear(); }, std::nullopt},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(step.change(), 0) << step.what;
    EXPECT_EQ(keychain_get(store, name), step.read) << step.what;
    EXPECT_EQ(keychain_get(store, name), step.read) << step.what << ", read again";
  }
  EXPECT_EQ(keychain_get(store, elsewhere), "three");
}

TEST_F(SecretService, AFrozenServiceTimesOutAsUnreachableStorage) {
  const std::string name = account("frozen");
  ASSERT_TRUE(keychain_set(store, name, "kept"));
  pid_t service = secret_service_pid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{service};

  SecretServiceStore impatient(1s);
  auto read = impatient.get("Mirelo", name);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::NoStorageAccess);
  EXPECT_EQ(keychain_get(impatient, name), std::nullopt);
  auto write = keychain_set(impatient, name, "new");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Couldn't access platform storage: ")) << write.error();
  EXPECT_FALSE(eula_gate(impatient));

  // The write was sent before it was given up, so the resumed service may still carry it out;
  // what matters is that the store answers again.
  ::kill(service, SIGCONT);
  auto after = keychain_get(store, name);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == "kept" || *after == "new") << *after;
}

/// A session bus (the standard session policy, no service directories) on which no Secret Service
/// can be started.
struct EmptyBus {
  std::filesystem::path dir;
  std::string address;
  pid_t pid = 0;
  EmptyBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-bus-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << (dir / "bus").string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    address = "unix:path=" + (dir / "bus").string();
    start();
  }
  /// A daemon at the bus's address (again, after one that was killed).
  void start() {
    std::filesystem::remove(dir / "bus");  // left by a daemon that was killed
    // The forked daemon keeps the descriptors it was given, so its pid goes to a file, not a pipe.
    const auto pid_file = dir / "pid";
    std::system(("dbus-daemon --config-file=" + (dir / "bus.conf").string() + " --fork --nopidfile --print-pid=3 3>" +
                 pid_file.string() + " </dev/null >/dev/null 2>&1")
                    .c_str());
    pid = 0;
    std::ifstream(pid_file) >> pid;
  }
  ~EmptyBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
    std::error_code ignored;  // the daemon removes its socket as it ends
    std::filesystem::remove_all(dir, ignored);
  }
};

// The bus connection is made once per process, so each unreachable setup is tried in a fresh
// child process, which also starts (and ends) the empty bus when it needs one.
void expect_unreachable(bool empty_bus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::optional<EmptyBus> bus;
        if (empty_bus) bus.emplace();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus ? bus->address.c_str() : "unix:path=/nonexistent/mirelo-bus", 1);
        SecretServiceStore lonely(3s);
        auto read = lonely.get("Mirelo", "eula_acceptance");
        auto write = keychain_set(lonely, "eula_acceptance", "x");
        auto removed = keychain_delete(lonely, "eula_acceptance");
        bool ok = (!bus || bus->pid > 0) && !read && read.error().kind == CredentialErrorKind::NoStorageAccess &&
                  !write && !removed && removed.error() == write.error();
        std::fprintf(stderr, "%s\n", write ? "stored" : write.error().c_str());
        bus.reset();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^Couldn't access platform storage: ");
}

TEST(SecretServiceMissing, NoBusOrNoServiceIsUnreachableStorage) {
  expect_unreachable(/*empty_bus=*/true);
  expect_unreachable(/*empty_bus=*/false);
}

/// A gnome-keyring of the test's own on an empty bus, with its own home and a known password,
/// which the test may lock, unlock, stop and start again.
struct OwnKeyring {
  static constexpr const char* PASSWORD = "mirelo-test";
  EmptyBus bus;
  std::filesystem::path home = bus.dir / "home";

  OwnKeyring() {
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  }
  ~OwnKeyring() { stop(); }

  static bool wait_for(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool start() {
    const std::string h = home.string();
    std::system(fmt::format("printf %s {} | env HOME={} XDG_DATA_HOME={}/data XDG_CONFIG_HOME={}/config "
                            "XDG_RUNTIME_DIR={}/runtime gnome-keyring-daemon --unlock --components=secrets "
                            ">/dev/null 2>&1",
                            PASSWORD, h, h, h, h)
                    .c_str());
    return wait_for([] { return secret_service_pid() != 0; });
  }
  void stop() {
    if (pid_t pid = secret_service_pid(); pid > 0) {
      ::kill(pid, SIGTERM);
      wait_for([] { return secret_service_pid() == 0; });
    }
  }

  /// Locks the default collection, or unlocks it with the password, as another program would.
  static bool set_locked(bool locked) {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* args) {
      return g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", path, interface, method, args,
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    const char* collection = "/org/freedesktop/secrets/collection/login";
    GVariant* done = nullptr;
    if (locked) {
      done = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                  g_variant_new("(@ao)", g_variant_new_objv(&collection, 1)));
    } else if (GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                       g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", nullptr, &session);
      done = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                  "UnlockWithMasterPassword",
                  g_variant_new("(o(o@ay@ays))", collection, session,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, PASSWORD, std::strlen(PASSWORD), 1),
                                "text/plain"));
      g_variant_unref(opened);
    }
    if (done) g_variant_unref(done);
    g_object_unref(connection);
    return done != nullptr;
  }
};

// A child process without its keyring has nothing to check.
void start_or_exit(OwnKeyring& keyring) {
  if (keyring.start()) return;
  std::fprintf(stderr, "no keyring\n");
  std::exit(1);
}

// Runs `body(check)` in a child process of its own, whose keyring and bus may be locked, stopped
// or killed without disturbing anything else; every failed check is named on stderr.
template <class Body>
void expect_checks_in_own_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        body([&failures](bool ok, const char* what) {
          if (!ok) std::fprintf(stderr, "failed: %s\n", what);
          failures += ok ? 0 : 1;
        });
        std::fprintf(stderr, "%d failures\n", failures);
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "0 failures");
}

// A store keeps its connection and where it found an item; neither may outlive what it stood for.
// A locked collection is not read through a remembered item, and a restarted service (whose
// sessions are gone) is read and written at the first try. In a child process of its own, whose
// keyring may be locked and stopped without disturbing anything else.
TEST(SecretServiceOwnKeyring, LockingAndRestartingTheServiceAreSeenByTheNextCall) {
  expect_checks_in_own_process([](auto check) {
    OwnKeyring keyring;
    start_or_exit(keyring);
    SecretServiceStore store(5s);
    check(keychain_set(store, "eula_acceptance", "kept").has_value(), "stored");
    check(keychain_get(store, "eula_acceptance") == "kept", "read");
    check(keychain_get(store, "eula_acceptance") == "kept", "read again");

    check(OwnKeyring::set_locked(true), "locked by another program");
    check(!store.get("Mirelo", "eula_acceptance"), "not read while locked");
    check(OwnKeyring::set_locked(false), "unlocked by another program");
    check(keychain_get(store, "eula_acceptance") == "kept", "read once unlocked");

    keyring.stop();
    check(keyring.start(), "service started again");
    check(keychain_get(store, "eula_acceptance") == "kept", "read from the restarted service");
    check(keychain_get(store, "eula_acceptance") == "kept", "read before the next restart");
    keyring.stop();
    check(keyring.start(), "service started once more");
    check(keychain_set(store, "eula_acceptance", "renewed").has_value(), "stored in the restarted service");
    check(keychain_get(store, "eula_acceptance") == "renewed", "read what was stored");
  });
}


// The session bus goes away under a store that is connected (GLib's shared connection ends the
// whole process by default then): the store's calls report unreachable storage, the loss is
// logged once, and once a bus runs again at the same address the next call reaches the service
// on it. In a child process of its own, whose bus may be killed.
TEST(SecretServiceOwnKeyring, ALostBusIsUnreachableStorageUntilABusRunsAgain) {
  expect_checks_in_own_process([](auto check) {
    OwnKeyring keyring;
    const auto logs = keyring.bus.dir / "logs";
    check(logging::init(logs, "Mirelo").has_value(), "log opened");
    start_or_exit(keyring);
    SecretServiceStore store(5s);
    check(keychain_set(store, "eula_acceptance", "kept").has_value(), "stored");
    check(keychain_get(store, "eula_acceptance") == "kept", "read");

    const pid_t service = secret_service_pid();
    ::kill(keyring.bus.pid, SIGKILL);
    // Gone once nothing answers at its address any more.
    check(OwnKeyring::wait_for([&] {
            GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
                keyring.bus.address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (probe) g_object_unref(probe);
            return probe == nullptr;
          }),
          "bus gone");
    for (int call = 0; call < 3; ++call) {
      auto read = store.get("Mirelo", "eula_acceptance");
      check(!read && read.error().kind == CredentialErrorKind::NoStorageAccess, "unreachable while no bus runs");
    }
    auto write = keychain_set(store, "eula_acceptance", "lost");
    check(!write && write.error().starts_with("Couldn't access platform storage: "), "write refused as unreachable");
    const std::string log = read_text_file(logs / "Mirelo.log");
    std::size_t losses = 0;
    for (auto at = log.find("[keychain] session bus lost"); at != std::string::npos;
         at = log.find("[keychain] session bus lost", at + 1))
      ++losses;
    check(losses == 1, "the loss logged once");

    // The shared connection may have been made on this thread's default context (by the
    // helpers above), whose main loop the program always runs: its end is announced there
    // and lets go of the closed connection, so that the next one can be made.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // A keyring left over from the lost bus would take the next one's unlock through its own
    // control socket and stay where no bus reaches it.
    ::kill(service, SIGTERM);
    check(OwnKeyring::wait_for([&] {
            const std::string stat = read_text_file("/proc/" + std::to_string(service) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
          }),
          "old keyring gone");
    keyring.bus.start();
    check(keyring.start(), "service started on the new bus");
    check(keychain_set(store, "eula_acceptance", "renewed").has_value(), "stored on the new bus");
    check(keychain_get(store, "eula_acceptance") == "renewed", "read on the new bus");
  });
}

}  // namespace
}  // namespace mirelo
