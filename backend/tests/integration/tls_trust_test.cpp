// The HTTP client's trust: the system store plus the user's own certificate file or directory
// (SSL_CERT_FILE, SSL_CERT_DIR), checked against the HTTPS stand-ins of backend/tests/support,
// whose certificates come from a test authority no system store knows.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "http.h"
#include "product.h"

extern char** environ;

namespace mirelo {
namespace {

namespace fs = std::filesystem;

/// online_stub.py in a private folder, stopped with the object.
class OnlineStub {
 public:
  OnlineStub() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("mirelo-tls-{:08x}", rd());
    fs::create_directories(dir_);
    const std::string script = std::string(MIRELO_SOURCE_DIR) + "/backend/tests/support/online_stub.py";
    const std::string folder = dir_.string();
    // posix_spawn wants non-const pointers; `script` and `folder` are named locals so that their
    // buffers outlive the call.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    // A failed spawn leaves the pid unspecified, so it is reset to -1 and the destructor signals
    // nothing.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The file's appearance is the ready signal. If it never comes, `values_` stays empty and the
    // test stops at its HTTPS_PROXY check.
    while (!fs::exists(dir_ / "env") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
      // Splits at the first equals sign, so "A=b=c" stores "b=c" under "A"; lines without one are
      // skipped.
      auto equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  ~OnlineStub() {
    // Waiting after the signal reaps the child and ensures it has exited before its folder is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string value(const std::string& name) const { return values_.count(name) ? values_.at(name) : ""; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> values_;
};

/// Sets the variables for one test and puts the old values back.
class Environment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its value, so the loop's repeated calls can't replace
    // the original. nullopt records a variable that was unset, as distinct from empty.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TlsTrust, UserCertificateFileAndDirectoryAreTrustedBesideTheSystemStore) {
  OnlineStub stub;
  ASSERT_FALSE(stub.value("HTTPS_PROXY").empty()) << "the stand-ins did not start";
  const std::string ca = stub.value("SSL_CERT_FILE");
  // A directory in OpenSSL's hashed form holding only the test authority.
  const fs::path hashed = stub.dir() / "trusted";
  fs::create_directories(hashed);
  fs::copy_file(ca, hashed / "authority.pem");
  // OpenSSL finds authorities in a directory by hash-based file names, which rehash creates as
  // links; authority.pem alone would not be found.
  ASSERT_EQ(std::system(fmt::format("openssl rehash '{}' >/dev/null 2>&1", hashed.string()).c_str()), 0);

  Environment env;
  for (const char* name : {"ALL_PROXY", "all_proxy", "https_proxy"}) env.set(name, std::nullopt);
  env.set("HTTPS_PROXY", stub.value("HTTPS_PROXY"));
  const std::string url = fmt::format("https://{}/nothing-here", OPENROUTER_HOST);

  struct Case {
    const char* name;
    std::optional<std::string> file, dir;
    bool trusted;
  };
  const Case cases[] = {
      {"system store only", std::nullopt, std::nullopt, false},
      {"certificate file", ca, std::nullopt, true},
      {"certificate directory", std::nullopt, hashed.string(), true},
      {"unreadable file", (stub.dir() / "missing.pem").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Both variables are written on each pass, so the directory case also clears the file left by
    // the case before it.
    env.set("SSL_CERT_FILE", c.file);
    env.set("SSL_CERT_DIR", c.dir);
    auto client = build_http_client(20);
    ASSERT_TRUE(client) << client.error();
    auto reply = client->send(HttpRequest::get(url));
    if (c.trusted) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
      EXPECT_EQ(reply->status, 404) << c.name;  // the stand-in answered over verified TLS
    } else {
      ASSERT_FALSE(reply) << c.name;
      // A dead proxy would fail the request too; these two checks tie the failure to the
      // certificate, before any response began.
      EXPECT_FALSE(reply.error().response_started) << c.name;
      EXPECT_NE(reply.error().text.find("certificate"), std::string::npos) << c.name << ": " << reply.error().text;
    }
  }
}

}  // namespace
}  // namespace mirelo
