// The desktop shell on a real display: the program as a process, and the GTK/WebKit shell with
// its page bridge, tray and single instance inside this test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <httplib.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "context.h"
#include "lib.h"
#include "memory_file.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/status_tray.h"
#include "platform/linux/system_services.h"
#include "integration/shell_harness.h"
#include "tray.h"
#include "window.h"

namespace mirelo {
namespace {

using namespace shell_testing;
using ::testing::HasSubstr;

using Geometry = WindowBox;

std::optional<Geometry> window_geometry(const std::string& name) { return find_window(name); }

// ------------------------------------------------------------------------------------------------
// The program as a process.

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop(); }
  UserDirs dirs;
  fs::path output = dirs.root / "out.txt";
};

TEST_F(Program, StartsAsOnePillInTheCornerAndQuitsFromTheTray) {
  const std::string screen = capture("xdotool getdisplaygeometry");
  int screen_width = 0, screen_height = 0;
  std::istringstream(screen) >> screen_width >> screen_height;
  WindowWatch watch;
  Child first({MIRELO_BINARY}, dirs.env(), output);

  // The pill is placed by setup; the page may ask for another mode (the licence gate) soon after,
  // so the pill is looked for in the window's history rather than in its present state.
  const WindowBox pill{screen_width - 96 - 24, screen_height - 96 - 24, 96, 96};
  EXPECT_TRUE(eventually([&] { return watch.saw("Mirelo", pill); }, 60s))
      << "no pill at " << pill << "; the window is " << ::testing::PrintToString(window_geometry("Mirelo"));

  // The page was served from the embedded files and reached the back end.
  const auto log = dirs.root / "state/com.mirelo.app/Mirelo.log";
  EXPECT_TRUE(eventually([&] { return read_file(log).find("[shell] page ready") != std::string::npos; }, 60s))
      << read_file(output);

  // Without an asset host the start-up checks log their failures some seconds after the start;
  // once they have, only the second launch could still change the log.
  EXPECT_TRUE(eventually([&] {
    const auto text = read_file(log);
    return text.find("[updater] startup check failed") != std::string::npos &&
           text.find("[remote-config] fetch failed") != std::string::npos;
  }, 60s)) << read_file(log);

  // A second launch hands over and ends at once, before writing anything.
  const auto log_before = read_file(log);
  Child second({MIRELO_BINARY, "--again"}, dirs.env(), dirs.root / "second.txt");
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_EQ(read_file(dirs.root / "second.txt"), "");
  EXPECT_EQ(read_file(log), log_before);

  // Right click on the tray icon opens its menu; Up selects its last item.
  std::optional<Geometry> icon;
  ASSERT_TRUE(eventually([&] { return (icon = window_geometry("Mirelo - Voice Dictation")).has_value(); }, 30s));
  capture(fmt::format("xdotool mousemove {} {} click 3", icon->x + icon->width / 2, icon->y + icon->height / 2));
  ASSERT_TRUE(eventually([] { return popup_menu_shown(); }, 30s)) << "the tray menu did not open";
  capture("xdotool key Up Return");
  EXPECT_EQ(first.wait_exit(30s), 0) << read_file(output);
  EXPECT_THAT(read_file(output), HasSubstr("[shell] page ready"));
  // The log file holds the same lines in the fixed format.
  const std::string lines = read_file(log);
  EXPECT_THAT(lines, ::testing::ContainsRegex(
                         R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[mirelo_lib::shell\]\[INFO\] \[shell\] page ready)"));
}

// ------------------------------------------------------------------------------------------------
// The shell inside this process.

// Keeps the trays it makes reachable, so a test can find the icon on screen.
class RecordingTrayFactory : public platform::TrayFactory {
 public:
  std::expected<std::unique_ptr<platform::Tray>, std::string> create(platform::TraySpec spec) override {
    auto tray = real.create(std::move(spec));
    if (tray) last = tray->get();
    return tray;
  }
  linux_shell::StatusIconTrayFactory real;
  platform::Tray* last = nullptr;
};

class Shell : public ::testing::Test {
 protected:
  struct World {
    UserDirs dirs;
    std::unique_ptr<linux_shell::GtkShell> shell;
    RecordingTrayFactory tray;
    std::unique_ptr<App> app;
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::atomic<int> echo_calls{0};
    std::string key;
    std::vector<std::pair<std::string, bool>> calls;  // command, through the native bridge
  };
  inline static World* world = nullptr;

  // A failed start is reported by every test, not turned into skipped tests.
  inline static std::string start_failure;
  void SetUp() override { ASSERT_TRUE(start_failure.empty()) << start_failure; }

  static void SetUpTestSuite() {
    start_failure = start();
  }
  // The shell lives until the process ends; only its files go now.
  static void TearDownTestSuite() {
    if (world) world->dirs.remove();
  }

  static std::string start() {
    desktop();
    world = new World();
    world->dirs.apply();
    if (!linux_shell::GtkShell::init_gtk()) {
      const char* display = std::getenv("DISPLAY");
      return fmt::format("GTK cannot open the display {} (tray manager: {})", display ? display : "(unset)",
                         has_tray_manager(nullptr));
    }
    // As the program runs: with the page's native bridge from beside the program.
    linux_shell::ShellOptions options;
    options.web_extensions_dir = fs::path(MIRELO_BINARY).parent_path() / "web-extensions";
    world->shell = std::make_unique<linux_shell::GtkShell>(std::move(options));
    world->shell->set_call_observer([](std::string_view command, bool native) {
      std::lock_guard lock(world->mutex);
      world->calls.emplace_back(std::string(command), native);
    });
    world->app = std::make_unique<App>(platform::Platform{.shell = world->shell.get(), .tray = &world->tray});
    App& app = *world->app;
    world->shell->set_emit_observer([](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(world->mutex);
      world->events.emplace_back(std::string(event), payload);
    });
    world->key = *make_invoke_key();
    world->shell->install_bridge(world->key, [&app](Call call) {
      const auto* args = std::get_if<nlohmann::json>(&call.body);
      if (call.name == "echo") {
        ++world->echo_calls;
        call.respond(*args);
      } else if (call.name == "reverse") {
        Bytes bytes = std::get<Bytes>(call.body);
        std::reverse(bytes.begin(), bytes.end());
        call.respond(RawBytes(std::move(bytes)));
      } else if (call.name == "refuse") {
        call.respond(Rejection{"EULA not accepted"});
      } else if (call.name == "emit") {
        app.emit(args->at("event").get<std::string>(), args->at("payload"));
        call.respond(nlohmann::json(nullptr));
      } else if (call.name == "from_worker") {
        std::thread([respond = call.respond] { respond(nlohmann::json("answered off the main thread")); }).detach();
      } else if (call.name == "get_version" || call.name == "set_window_mode") {
        // Real commands whose state this test app holds.
        return dispatch_command(app, std::move(call));
      } else {
        return false;
      }
      return true;
    });
    if (auto created = world->shell->create_window(generated_context().window); !created) return created.error();
    app.manage(std::make_shared<ConfigStore>(world->dirs.root / "config/config.json"));
    if (auto placed = init_main_window(app); !placed) return placed.error();
    if (auto tray = build_tray(app); !tray) return tray.error();
    // Ready once the bridge exists in the loaded page.
    const bool ready = pump_until([] { return embedded_page_loaded(view()); }, 60s);
    return ready ? "" : "the page did not load";
  }

  static WebKitWebView* view() { return WEBKIT_WEB_VIEW(world->shell->web_view()); }
  static std::vector<std::string> event_names() {
    std::lock_guard lock(world->mutex);
    std::vector<std::string> names;
    for (const auto& [name, payload] : world->events) names.push_back(name);
    return names;
  }
  static void clear_events() {
    std::lock_guard lock(world->mutex);
    world->events.clear();
  }
  static std::string js(const std::string& body, std::chrono::milliseconds limit = 30s) {
    auto result = run_js(view(), body, limit);
    return result ? *result : "error: " + result.error();
  }
};

TEST_F(Shell, CommandsRoundTripWithTheirAnswerForms) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"return await window.__MIRELO__.invoke('echo', {a: [1, 'two'], b: null});", R"({"a":[1,"two"],"b":null})"},
      {"return await window.__MIRELO__.invoke('echo');", "{}"},
      {"return await window.__MIRELO__.invoke('get_version');", R"("2.4.0")"},
      {"try { await window.__MIRELO__.invoke('set_window_mode', {mode: 'full'}); } catch (e) { return e; }",
       R"("invalid args `mode` for command `set_window_mode`: unknown variant `full`, expected one of `pill`, )"
       R"(`settings`, `error`")"},
      {"const b = await window.__MIRELO__.invoke('reverse', new Uint8Array([1, 2, 3]));"
       "return [b instanceof ArrayBuffer, ...new Uint8Array(b)];",
       "[true,3,2,1]"},
      {"return await window.__MIRELO__.invoke('from_worker');", R"("answered off the main thread")"},
      {"try { await window.__MIRELO__.invoke('refuse'); return 'resolved'; } catch (e) { return [typeof e, e]; }",
       R"(["string","EULA not accepted"])"},
      {"try { await window.__MIRELO__.invoke('quit_App'); } catch (e) { return e; }", R"("Command quit_App not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(js(c.body), c.expected);
  }
}

// A recording crosses the bridge twice; each crossing is one message through the page's native
// bridge, whose function the page's own scripts never see.
TEST_F(Shell, LargeBodiesCrossThroughTheNativeBridge) {
  {
    std::lock_guard lock(world->mutex);
    world->calls.clear();
  }
  EXPECT_EQ(js("const n = 4 * 1024 * 1024 + 3; const up = new Uint8Array(n);"
               "for (let i = 0; i < n; i++) up[i] = (i * 7) & 255;"
               "const back = new Uint8Array(await window.__MIRELO__.invoke('reverse', up));"
               "let same = back.length === n;"
               "for (let i = 0; same && i < n; i++) same = back[i] === up[n - 1 - i];"
               "const part = new Uint8Array(await window.__MIRELO__.invoke('reverse', up.subarray(5, 9)));"
               "return [same, ...part, typeof window.__MIRELO_NATIVE__];"),
            R"([true,56,49,42,35,"undefined"])");
  std::lock_guard lock(world->mutex);
  // The page's own calls (its start-up) may come in between.
  std::vector<std::pair<std::string, bool>> reverses;
  std::ranges::copy_if(world->calls, std::back_inserter(reverses), [](const auto& c) { return c.first == "reverse"; });
  EXPECT_THAT(reverses, ::testing::ElementsAre(std::pair<std::string, bool>("reverse", true),
                                               std::pair<std::string, bool>("reverse", true)));
}

// Without the extension (or where it cannot load) the page's calls go through the URI scheme,
// which answers in the same forms.
TEST_F(Shell, TheSchemeAnswersCallsInTheSameForms) {
  const std::string call = fmt::format(
      "const call = async (command, body, type) => {{"
      "  const r = await fetch('mirelo://localhost/ipc/' + command, {{method: 'POST', body,"
      "    headers: {{'Content-Type': type, 'Mirelo-Invoke-Key': {}}}}});"
      "  const t = r.headers.get('Content-Type');"
      "  return [r.status, t, t.startsWith('application/octet-stream') ? [...new Uint8Array(await r.arrayBuffer())]"
      "                                                               : await r.text()];"
      "}};",
      nlohmann::json(world->key).dump());
  EXPECT_EQ(js(call + "return [await call('echo', '{\"a\":1}', 'application/json'),"
                      "        await call('reverse', new Uint8Array([1, 2, 3]), 'application/octet-stream'),"
                      "        await call('quit_App', '{}', 'application/json')];"),
            R"([[200,"application/json","{\"a\":1}"],[200,"application/octet-stream",[3,2,1]],)"
            R"([400,"text/plain; charset=utf-8","Command quit_App not found"]])");
  std::lock_guard lock(world->mutex);
  ASSERT_FALSE(world->calls.empty());
  EXPECT_FALSE(world->calls.back().second);
}

TEST_F(Shell, CallsWithoutTheKeyNeverReachTheHandler) {
  const int before = world->echo_calls;
  EXPECT_EQ(js("const r = await fetch('mirelo://localhost/ipc/echo', {method: 'POST', body: '{}'});"
               "return [r.status, await r.text()];"),
            R"([403,"invalid invoke key"])");
  EXPECT_EQ(js("const r = await fetch('mirelo://localhost/ipc/echo', {method: 'POST', body: '{}',"
               " headers: {'Mirelo-Invoke-Key': '00000000000000000000'}});"
               "return r.status;"),
            "403");
  EXPECT_EQ(world->echo_calls, before);
  // The bridge object cannot be replaced or changed by the page.
  EXPECT_EQ(js("try { window.__MIRELO__ = null; } catch (e) {}"
               "try { window.__MIRELO__.invoke = null; } catch (e) {}"
               "return [Object.isFrozen(window.__MIRELO__), typeof window.__MIRELO__.invoke];"),
            R"([true,"function"])");
}

TEST_F(Shell, ShellFacilitiesFollowTheGrants) {
  EXPECT_EQ(js("return await window.__MIRELO__.invoke('plugin:window|start_dragging');"), "null");
  EXPECT_EQ(js("try { await window.__MIRELO__.invoke('plugin:window|set_size', {}); return 'allowed'; }"
               "catch (e) { return e; }"),
            R"("plugin:window|set_size not allowed on window \"main\"")");
  EXPECT_THAT(js("try { await window.__MIRELO__.invoke('plugin:autostart|enable'); } catch (e) { return e; }"),
              HasSubstr("not allowed"));
}

TEST_F(Shell, EventsReachListenersUntilTheyUnlisten) {
  // Events arrive in the order they were sent: once a later marker event is in, every event sent
  // before it has been delivered or was never going to be.
  const std::string result = js(R"(
    const seen = [];
    const marks = [];
    const until = async (done) => {
      while (!done()) await new Promise((r) => setTimeout(r, 10));
    };
    const unlisten = await window.__MIRELO__.listen('ping', (p) => seen.push(p));
    const unlistenMarks = await window.__MIRELO__.listen('mark', (p) => marks.push(p));
    await window.__MIRELO__.invoke('emit', {event: 'ping', payload: {n: 1}});
    await window.__MIRELO__.invoke('emit', {event: 'other', payload: 2});
    await window.__MIRELO__.invoke('emit', {event: 'mark', payload: 1});
    await until(() => marks.length === 1);
    unlisten();
    await window.__MIRELO__.invoke('emit', {event: 'ping', payload: {n: 3}});
    await window.__MIRELO__.invoke('emit', {event: 'mark', payload: 2});
    await until(() => marks.length === 2);
    unlistenMarks();
    return seen;)", 60s);
  EXPECT_EQ(result, R"([{"n":1}])");
}

TEST_F(Shell, TheWindowReportsWhereItWasMoved) {
  auto window = world->shell->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(js("window.__moves = [];"
               "await window.__MIRELO__.listen('mirelo://window-moved', (p) => window.__moves.push(p)); return 1;"),
            "1");
  ASSERT_TRUE(window->set_position_physical(300, 200).has_value());
  const std::string last_move = "return window.__moves[window.__moves.length - 1] ?? null;";
  EXPECT_TRUE(pump_until([&] { return js(last_move) == R"({"x":300,"y":200})"; }, 30s)) << js(last_move);
}

// Whether a click at this point of the screen lands on the top-level window with this title (the
// window's shape counts: without a compositor the window is only as large as what it draws).
bool takes_clicks_at(const std::string& title, int x, int y) {
  static Display* display = XOpenDisplay(nullptr);
  int unused_x = 0, unused_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, DefaultRootWindow(display), DefaultRootWindow(display), x, y, &unused_x, &unused_y,
                        &child);
  char* name = nullptr;
  const bool match = child && XFetchName(display, child, &name) && name && title == name;
  if (name) XFree(name);
  return match;
}

TEST_F(Shell, DraggingMovesThePillOnlyWhileTheButtonIsHeld) {
  auto window = world->shell->window("main");
  ASSERT_TRUE(window->set_position_physical(400, 300).has_value());
  ASSERT_TRUE(window->show().has_value());
  ASSERT_TRUE(pump_until([] {
    auto g = window_geometry("Mirelo");
    return g && g->x == 400 && g->y == 300;
  }, 30s));
  // The page draws where it is grabbed, as the pill does: without a compositor the window takes
  // clicks only where it draws.
  js("document.body.style.background = '#3f3f46'; return 1;");
  ASSERT_TRUE(pump_until([] { return takes_clicks_at("Mirelo", 448, 348); }, 30s));
  // The page asks for the drag from its own mouse-down, as the pill does. The request's answer
  // tells the test that the drag has begun (or was turned down).
  EXPECT_EQ(js("window.__moves = []; window.__drags = 0; window.__dragOn = 'mousedown';"
               "await window.__MIRELO__.listen('mirelo://window-moved', (p) => window.__moves.push(p));"
               "for (const type of ['mousedown', 'mouseup']) document.addEventListener(type, () => {"
               "  if (window.__dragOn !== type) return;"
               "  window.__MIRELO__.invoke('plugin:window|start_dragging').then(() => window.__drags++); });"
               "return 1;"),
            "1");
  const auto drags_answered = [](int count) {
    return pump_until([count] { return js("return window.__drags;") == std::to_string(count); }, 30s);
  };
  capture("xdotool mousemove 448 348 mousedown 1");
  ASSERT_TRUE(drags_answered(1));
  capture("xdotool mousemove 500 380 mousemove 548 398 mouseup 1");
  const std::string last_move = "return window.__moves[window.__moves.length - 1] ?? null;";
  EXPECT_TRUE(pump_until([&] { return js(last_move) == R"({"x":500,"y":350})"; }, 30s)) << js(last_move);

  // A quick click is over before the drag request arrives: the window must not follow the pointer.
  js("window.__moves = []; window.__dragOn = 'mouseup'; return 1;");
  capture("xdotool mousemove 548 398 click 1");
  ASSERT_TRUE(drags_answered(2));
  capture("xdotool mousemove 700 600 mousemove 720 620");
  // Every pointer event the server sent has been handled before the page is asked.
  gdk_display_sync(gdk_display_get_default());
  pump();
  EXPECT_EQ(js("return window.__moves.length;"), "0");
  EXPECT_EQ(window_geometry("Mirelo"), std::optional(Geometry{500, 350, 96, 96}));
}

TEST_F(Shell, ModesPlaceTheWindowInPhysicalPixelsOfTheWorkArea) {
  auto monitor = world->shell->window("main")->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  const auto work = (*monitor)->work_area;
  const int scale = int((*monitor)->scale);
  struct Case {
    const char* mode;
    int width, height;
  } cases[] = {{"pill", 96, 96}, {"error", 340, 96}, {"pill", 96, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(js(fmt::format("return await window.__MIRELO__.invoke('set_window_mode', {{mode: '{}'}});", c.mode)),
              "null");
    // The whole box is awaited: an earlier test may have left the window at this size elsewhere.
    const Geometry want{work.x + int(work.width) - (c.width + 24) * scale,
                        work.y + int(work.height) - (c.height + 24) * scale, c.width * scale, c.height * scale};
    std::optional<Geometry> g;
    const bool placed = pump_until([&] { return (g = window_geometry("Mirelo")) && *g == want; }, 30s);
    EXPECT_TRUE(placed) << "want " << want << ", last " << ::testing::PrintToString(g);
  }
}

TEST_F(Shell, PageLoadsNothingButTheEmbeddedFiles) {
  httplib::Server server;
  std::atomic<int> requests{0};
  // A one-pixel image, loadable by a page that is allowed to.
  static const unsigned char PIXEL[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff,
                                        0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2,
                                        2, 0x44, 1, 0, 0x3b};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content(std::string(reinterpret_cast<const char*>(PIXEL), sizeof PIXEL), "image/gif");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);

  EXPECT_EQ(js(fmt::format("try {{ await fetch('{}'); return 'fetched'; }} catch (e) {{ return 'refused'; }}", url)),
            R"("refused")");
  EXPECT_EQ(js(fmt::format("return await new Promise((r) => {{ const i = new Image(); i.onload = () => r('loaded');"
                           " i.onerror = () => r('refused'); i.src = '{}x.gif'; }});",
                           url)),
            R"("refused")");
  js(fmt::format("location.href = '{}'; return 1;", url));
  pump_until([] { return false; }, 300ms);
  EXPECT_THAT(js("return location.href;"), HasSubstr("mirelo://localhost/"));
  // The embedded files themselves still load.
  EXPECT_EQ(js("const r = await fetch('/index.html'); return r.status;"), "200");
  EXPECT_EQ(requests, 0);
  server.stop();
  serving.join();
}

TEST_F(Shell, LeftClickOnTheTrayIconShowsTheSettings) {
  ASSERT_NE(world->tray.last, nullptr);
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(pump_until([&] { return linux_shell::status_icon_geometry(*world->tray.last, x, y, width, height); }, 30s));
  // The tray lays its icons out again when another program's icon leaves; wait until it is still.
  for (int settled = 0; settled < 3;) {
    pump_until([] { return false; }, 100ms);
    int nx = 0, ny = 0, nw = 0, nh = 0;
    ASSERT_TRUE(linux_shell::status_icon_geometry(*world->tray.last, nx, ny, nw, nh));
    settled = (nx == x && ny == y && nw == width && nh == height) ? settled + 1 : 0;
    x = nx, y = ny, width = nw, height = nh;
  }
  clear_events();
  capture(fmt::format("xdotool mousemove {} {} click 1", x + width / 2, y + height / 2));
  ASSERT_TRUE(pump_until([] { return !event_names().empty(); }, 30s));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(event_names(), std::vector<std::string>{"show-settings"});

  // A right click opens the menu and emits nothing.
  clear_events();
  capture(fmt::format("xdotool mousemove {} {} click 3", x + width / 2, y + height / 2));
  ASSERT_TRUE(pump_until([] { return popup_menu_shown(); }, 30s)) << "the tray menu did not open";
  capture("xdotool key Escape");
  EXPECT_TRUE(pump_until([] { return !popup_menu_shown(); }, 30s)) << "the tray menu did not close";
  EXPECT_TRUE(event_names().empty());
}

// A red square on a 16 x 16 glyph, as the panel shows it: a template is drawn from its alpha alone
// in a colour that stands out from the panel, any other icon in its own colours.
TEST_F(Shell, TheTrayDrawsATemplateFromItsAlphaAndAnyOtherIconInItsColours) {
  constexpr int SIZE = 16;
  std::vector<std::uint8_t> glyph(SIZE * SIZE * 4, 0);
  for (int row = 4; row < 12; ++row)
    for (int col = 4; col < 12; ++col) {
      std::uint8_t* p = &glyph[(row * SIZE + col) * 4];
      p[0] = 0xff, p[3] = 0xff;
    }
  for (const bool as_template : {false, true}) {
    SCOPED_TRACE(as_template ? "template" : "no template");
    auto made = linux_shell::StatusIconTrayFactory{}.create(platform::TraySpec{
        .id = "mirelo-colour-check", .rgba = glyph, .width = SIZE, .height = SIZE, .icon_as_template = as_template,
        .tooltip = "colour check", .menu = {}, .menu_on_left_click = false, .on_icon_event = {}, .on_menu_event = {}});
    ASSERT_TRUE(made) << made.error();
    // Counts, in the icon's area on screen, the pixels of exactly the glyph's red and the pixels
    // that stand out from the panel (its colour in the area's corner, where the glyph is bare).
    int red = 0, standing_out = 0;
    auto look = [&] {
      int x = 0, y = 0, width = 0, height = 0;
      if (!linux_shell::status_icon_geometry(**made, x, y, width, height)) return false;
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
      if (!shot) return false;
      const guchar* data = gdk_pixbuf_get_pixels(shot);
      const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
      auto luminance = [&](int px, int py) {
        const guchar* p = data + py * stride + px * n;
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      };
      const double panel = luminance(0, 0);
      red = standing_out = 0;
      for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) {
          const guchar* p = data + py * stride + px * n;
          red += p[0] == 0xff && p[1] == 0 && p[2] == 0;
          standing_out += std::abs(luminance(px, py) - panel) >= 100;
        }
      g_object_unref(shot);
      return as_template ? red == 0 && standing_out == 64 : red == 64;
    };
    EXPECT_TRUE(pump_until(look, 30s)) << red << " red pixels, " << standing_out << " that stand out from the panel";
  }
}

TEST_F(Shell, ASecondLaunchReachesTheRunningInstance) {
  UserDirs other;
  linux_shell::UnixSingleInstance single(other.root / "run");
  std::vector<std::string> handed_args;
  std::string handed_cwd;
  bool called = false;
  auto acquired = single.acquire("com.mirelo.app", {"mirelo"}, "/", [&](std::vector<std::string> args, std::string cwd) {
    handed_args = std::move(args);
    handed_cwd = std::move(cwd);
    called = true;
    on_second_instance(*world->app, handed_args, handed_cwd);
  });
  ASSERT_EQ(acquired, true);
  clear_events();

  auto env = other.env();
  Child second({MIRELO_BINARY, "--from-test"}, env, other.root / "second.txt");
  EXPECT_EQ(second.wait_exit(30s, pump), 0);
  ASSERT_TRUE(pump_until([&] { return called; }, 30s));
  EXPECT_THAT(handed_args, ::testing::ElementsAre(MIRELO_BINARY, "--from-test"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"show-settings"});
  EXPECT_FALSE(fs::exists(other.root / "state/com.mirelo.app"));  // it never opened its log
}

// The bodies' memory files come from the other process, which could still shrink a file it did
// not seal: reading past a mapped file's end would kill the reader, so only sealed files are mapped.
TEST(MemoryFiles, OnlyFilesThatCannotShrinkAreMappedAndShortFilesAreRefused) {
  const std::string bytes = "0123456789abcdef";
  const int sealed = memory_files::write_memory_file(bytes.data(), bytes.size());
  ASSERT_GE(sealed, 0);
  EXPECT_EQ(fcntl(sealed, F_GET_SEALS) & memory_files::SEALS, memory_files::SEALS);
  EXPECT_EQ(write(sealed, "x", 1), -1) << "a sealed body can no longer change";
  const int plain = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_EQ(write(plain, bytes.data(), bytes.size()), ssize_t(bytes.size()));

  struct Case {
    const char* name;
    int fd;
    std::size_t size;
    bool mapped, read;
  };
  for (const Case& c : {Case{"sealed, whole", sealed, bytes.size(), true, true},
                        Case{"sealed, a prefix", sealed, 4, true, true},
                        Case{"sealed, more than it holds", sealed, bytes.size() + 8192, false, false},
                        Case{"unsealed", plain, bytes.size(), false, true},
                        Case{"unsealed, more than it holds", plain, bytes.size() + 1, false, false}}) {
    SCOPED_TRACE(c.name);
    const auto mapping = memory_files::map_sealed(c.fd, c.size);
    EXPECT_EQ(mapping.has_value(), c.mapped);
    if (mapping) munmap(const_cast<void*>(*mapping), c.size);
    std::string into(c.size, '\0');
    EXPECT_EQ(memory_files::read_exactly(c.fd, into.data(), c.size), c.read);
    if (c.read) {
      EXPECT_EQ(into, bytes.substr(0, c.size));
    }
  }
  // A file shrunk by its writer after the size was taken is read short, not through a mapping.
  ASSERT_EQ(ftruncate(plain, 4), 0);
  std::string into(bytes.size(), '\0');
  EXPECT_FALSE(memory_files::read_exactly(plain, into.data(), into.size()));
  close(sealed);
  close(plain);
}

}  // namespace
}  // namespace mirelo
