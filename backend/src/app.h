#pragma once
// The running application as commands, handlers and tasks see it: the platform services, the
// shared state objects registered by setup_app (one per type), events to the page and the
// async runtime (a worker pool for tasks, a blocking pool for long blocking work).
#include <any>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace mirelo {

class App {
 public:
  explicit App(platform::Platform services, unsigned workers = 4, unsigned blocking = 8);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform() { return services_; }

  /// Registers the one instance of T. Registering a type twice replaces nothing: the first stays.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(registry_mutex_);
    registry_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }

  /// The registered instance of T, or null before setup registered it.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::type_index(typeid(T)));
    if (it == registry_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  /// The registered instance of T; asking before setup registered it is a programming error.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *value;
  }

  /// Sends an event to every page. A failure to emit is ignored, as every sender wants.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept;

  /// Queues `fn` on the main thread.
  void post_main(std::function<void()> fn);

  /// Runs `fn` on the async runtime's worker pool.
  void spawn(std::function<void()> fn);

  /// Runs `fn` on the worker pool once `delay` has passed; no thread waits meanwhile. Delayed
  /// tasks that have not started yet are dropped when the application is destroyed.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  /// Runs `fn` on the blocking pool and hands back its result.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    boost::asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

  /// Waits for every queued task to finish; used by tests and at shutdown.
  void join_pools();

 private:
  platform::Platform services_;
  mutable std::mutex registry_mutex_;
  std::unordered_map<std::type_index, std::any> registry_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  std::mutex timers_mutex_;
  std::vector<std::weak_ptr<void>> timers_;  // pending spawn_after timers
};

}  // namespace mirelo
