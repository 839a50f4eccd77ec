#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

/// Where a hand-off ran and where the task went on afterwards.
struct Threads {
  std::thread::id task, work, after;
};

boost::asio::awaitable<Threads> hand_over(App& app, bool network, std::shared_ptr<int> held) {
  Threads seen{std::this_thread::get_id(), {}, {}};
  auto job = [&seen, held = std::move(held)] {
    seen.work = std::this_thread::get_id();
    return *held;
  };
  int value = 0;
  if (network)
    value = co_await app.network(std::move(job));
  else
    value = co_await app.blocking(std::move(job));
  if (value != 7) throw std::logic_error("wrong value");
  seen.after = std::this_thread::get_id();
  co_return seen;
}

TEST(App, AHandOffRunsOffTheWorkerAndTheTaskGoesOnWithItsResultOnAWorker) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "blocking");
    App app(platform::Platform{}, 1, 1);
    auto held = std::make_shared<int>(7);
    const auto seen = app.spawn(hand_over(app, network, held)).get();
    EXPECT_NE(seen.work, seen.task);
    // One worker: going on on it is going on on the same thread as before.
    EXPECT_EQ(seen.after, seen.task);
    // What the function held is released once, with the function.
    EXPECT_EQ(held.use_count(), 1);
  }
}

boost::asio::awaitable<std::string> failing(App& app, bool network) {
  auto job = []() -> int { throw std::runtime_error("it broke"); };
  try {
    if (network)
      co_await app.network(job);
    else
      co_await app.blocking(job);
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "nothing thrown";
}

TEST(App, WhatTheHandedOffFunctionThrowsReachesTheTask) {
  App app(platform::Platform{}, 1, 1);
  EXPECT_EQ(app.spawn(failing(app, false)).get(), "it broke");
  EXPECT_EQ(app.spawn(failing(app, true)).get(), "it broke");
}

TEST(App, NetworkWaitsTakeNeitherTheWorkerNorTheBlockingPool) {
  App app(platform::Platform{}, 1, 1);
  // Three waits that end only together, on a runtime of one worker and one blocking thread.
  std::latch all_waiting(3);
  auto wait = [&app, &all_waiting]() -> boost::asio::awaitable<int> {
    co_return co_await app.network([&all_waiting] {
      all_waiting.arrive_and_wait();
      return 1;
    });
  };
  auto first = app.spawn(wait());
  auto second = app.spawn(wait());
  auto third = app.spawn(wait());
  // Meanwhile the worker and the blocking pool still serve others.
  EXPECT_EQ(app.spawn([](App& app) -> boost::asio::awaitable<int> { co_return co_await app.blocking([] { return 5; }); }(app))
                .get(),
            5);
  EXPECT_EQ(first.get() + second.get() + third.get(), 3);
}

}  // namespace
}  // namespace mirelo
