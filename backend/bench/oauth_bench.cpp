// The sign-in's loopback server: from the browser's request to the complete answer, for the
// request that carries the code (the success page, then the server closes) and for requests
// without one (204, the waiter keeps serving). The bar is 5 ms for the callback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "callback_server.h"
#include "loopback_client.h"
#include "oauth.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RunningWaiter {
  std::uint16_t port = 0;
  std::future<CallbackResult> result;
  std::thread thread;

  RunningWaiter() {
    CallbackLimits limits;
    limits.deadline = 600s;
    auto server = start_callback_server(testing_support::free_port(), limits);
    if (!server) throw std::runtime_error(server.error());
    port = (*server)->port();
    CallbackSender sender;
    result = sender.get_future();
    thread = std::thread([server = std::move(*server), sender = std::move(sender), limits]() mutable {
      wait_for_oauth_callback(std::move(server), std::move(sender), OAUTH_ATTEMPT.load(), limits);
    });
  }
  ~RunningWaiter() {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) OAUTH_ATTEMPT.fetch_add(1);
    thread.join();
  }
};

void BM_CallbackWithCode(benchmark::State& state) {
  for (auto _ : state) {
    RunningWaiter waiter;
    // The browser comes back seconds after the server started; one request without a code first
    // lets the server's threads start, as they have by then.
    if (auto warm = testing_support::raw_get(waiter.port, "/favicon.ico"); !warm || warm->status != 204) {
      state.SkipWithError("the server did not answer");
      break;
    }
    const auto begin = Clock::now();
    auto reply = testing_support::raw_get(waiter.port, "/auth/callback?code=bench-code");
    const auto took = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!reply || reply->status != 200 || waiter.result.get() != CallbackResult("bench-code")) {
      state.SkipWithError("the callback was not answered with the success page");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_CallbackWithCode)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_RequestWithoutCode(benchmark::State& state) {
  RunningWaiter waiter;
  for (auto _ : state) {
    auto reply = testing_support::raw_get(waiter.port, "/favicon.ico");
    if (!reply || reply->status != 204) {
      state.SkipWithError("the request was not answered with 204");
      break;
    }
  }
}
BENCHMARK(BM_RequestWithoutCode)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
