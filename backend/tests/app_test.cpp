#include <gtest/gtest.h>

#include "app.h"
#include "platform/fake/fake_shell.h"

namespace mirelo {
namespace {

struct Counter {
  int value = 0;
};

TEST(App, RegistryKeepsOneInstancePerTypeAndEventsReachTheShell) {
  fake::FakeShell shell;
  App app(platform::Platform{.shell = &shell});
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  app.manage(first);
  app.manage(std::make_shared<Counter>(Counter{2}));
  EXPECT_EQ(app.state<Counter>().value, 1);

  app.emit("show-settings", nullptr);
  ASSERT_EQ(shell.event_names(), std::vector<std::string>{"show-settings"});

  auto result = app.spawn_blocking([] { return 42; });
  EXPECT_EQ(result.get(), 42);
}

}  // namespace
}  // namespace mirelo
