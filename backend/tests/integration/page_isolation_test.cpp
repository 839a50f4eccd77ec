// The page's content filter in the real shell: the page reaches nothing outside the embedded files,
// also when the filter cannot be kept in the data folder, and a filter compiled once is found
// again by the next start instead of being compiled anew.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>
#include <httplib.h>

#include "context.h"
#include "integration/shell_harness.h"
#include "lib.h"
#include "platform/linux/content_filter.h"
#include "platform/linux/gtk_shell.h"

namespace mirelo {
namespace {

using namespace shell_testing;

// A local server that counts what reaches it.
class CountingServer {
 public:
  CountingServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_header("Access-Control-Allow-Origin", "*");
      response.set_content("reached", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class PageIsolation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop();
    dirs = new UserDirs();
    dirs->apply();  // before GLib first reads the runtime directory
    gtk_ready = linux_shell::GtkShell::init_gtk();
  }
  static void TearDownTestSuite() { dirs->remove(); }
  void SetUp() override { ASSERT_TRUE(gtk_ready) << "GTK cannot open the display"; }

  // A shell with its main window whose web storage is `data_dir`; the window stays hidden.
  static std::unique_ptr<linux_shell::GtkShell> start_shell(const fs::path& data_dir) {
    auto shell = std::make_unique<linux_shell::GtkShell>(linux_shell::ShellOptions{.web_data_dir = data_dir});
    shell->install_bridge(*make_invoke_key(), [](Call) { return false; });
    auto definition = generated_context().window;
    definition.visible = false;
    EXPECT_TRUE(shell->create_window(definition).has_value());
    return shell;
  }
  static bool page_loaded(linux_shell::GtkShell& shell, std::chrono::milliseconds limit = 20s) {
    auto* view = WEBKIT_WEB_VIEW(shell.web_view());
    return pump_until([&] { return embedded_page_loaded(view); }, limit);
  }
  // What the page gets for a fetch and an image from outside the embedded files.
  static std::string reach_out(linux_shell::GtkShell& shell, const CountingServer& server) {
    auto* view = WEBKIT_WEB_VIEW(shell.web_view());
    auto fetched = run_js(view, fmt::format("try {{ await fetch('{}'); return 'fetched'; }} catch (e) {{ return 'refused'; }}",
                                            server.url()));
    auto image = run_js(view, fmt::format("return await new Promise((r) => {{ const i = new Image();"
                                          " i.onload = () => r('loaded'); i.onerror = () => r('refused');"
                                          " i.src = '{}x.gif'; }});",
                                          server.url()));
    return fmt::format("{} {}", fetched.value_or(fetched.error()), image.value_or(image.error()));
  }

  inline static UserDirs* dirs = nullptr;
  inline static bool gtk_ready = false;
};

TEST_F(PageIsolation, AnUnusableDataFolderStillLoadsNothingRemote) {
  // The data folder is a file: nothing can be stored under it.
  const fs::path data = dirs->root / "data-is-a-file";
  std::ofstream(data) << "not a folder";
  CountingServer server;
  auto shell = start_shell(data);
  ASSERT_TRUE(page_loaded(*shell));
  EXPECT_EQ(reach_out(*shell, server), R"("refused" "refused")");
  EXPECT_EQ(server.requests, 0);
  // The filter was compiled in a private folder that is gone once the filter is in memory.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dirs->root / "run"))
    if (entry.path().filename().string().starts_with("mirelo-filter-")) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(PageIsolation, AStoredFilterIsFoundAgainAndOlderOnesAreRemoved) {
  const fs::path data = dirs->root / "data-reused";
  const fs::path store_dir = data / "content-filters";
  fs::create_directories(store_dir);
  // A filter that an earlier version stored under another name.
  {
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
    static constexpr std::string_view RULES = R"([{"trigger": {"url-filter": ".*"}, "action": {"type": "block"}}])";
    GBytes* rules = g_bytes_new_static(RULES.data(), RULES.size());
    bool saved = false;
    webkit_user_content_filter_store_save(
        store, "embedded-only", rules, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer done) {
          auto* filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result,
                                                                      nullptr);
          if (filter) webkit_user_content_filter_unref(filter);
          *static_cast<bool*>(done) = filter != nullptr;
        },
        &saved);
    ASSERT_TRUE(pump_until([&] { return saved; }, 10s));
    g_bytes_unref(rules);
    g_object_unref(store);
  }
  auto stored_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(stored_files().size(), 1u);
  const std::string current = "ContentRuleList-" + linux_shell::content_filter_identifier();

  CountingServer server;
  auto first = start_shell(data);
  ASSERT_TRUE(page_loaded(*first));
  EXPECT_EQ(reach_out(*first, server), R"("refused" "refused")");
  ASSERT_TRUE(pump_until([&] { return stored_files() == std::vector<std::string>{current}; }, 10s))
      << fmt::format("{}", fmt::join(stored_files(), ", "));
  struct stat before {};
  ASSERT_EQ(::stat((store_dir / current).c_str(), &before), 0);

  // The next start reads the stored filter: the file is neither rewritten nor replaced.
  auto second = start_shell(data);
  ASSERT_TRUE(page_loaded(*second));
  EXPECT_EQ(reach_out(*second, server), R"("refused" "refused")");
  struct stat after {};
  ASSERT_EQ(::stat((store_dir / current).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace mirelo
