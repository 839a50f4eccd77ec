#pragma once
// The running application as commands, handlers and tasks see it: the platform services, the
// shared state objects registered by setup_app (one per type), events to the page and the
// async runtime (a worker pool for tasks, a blocking pool for long blocking work).
#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace mirelo {

/// The program's async runtime: tasks share RUNTIME_WORKERS threads, blocking steps
/// RUNTIME_BLOCKING_THREADS. Waits on the network have threads of their own (App::network), so
/// neither count limits how many requests may hang at once.
inline constexpr unsigned RUNTIME_WORKERS = 4;
inline constexpr unsigned RUNTIME_BLOCKING_THREADS = 8;

class App {
 public:
  explicit App(platform::Platform services, unsigned workers = RUNTIME_WORKERS,
               unsigned blocking = RUNTIME_BLOCKING_THREADS);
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

  /// Runs the coroutine on the worker pool; whenever it waits (a timer) its worker serves other tasks.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(workers_, std::move(task), boost::asio::use_future);
  }

  /// Runs `fn` on the worker pool once `delay` has passed; no thread waits meanwhile. Delayed
  /// tasks that have not started yet are dropped when the application is destroyed.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  /// Runs `fn` on the blocking pool and hands back its result. For callers outside the worker
  /// pool: a task awaits blocking() instead, so that it never holds its worker while it waits.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    boost::asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

  /// Awaited by a task: runs `fn` on the blocking pool (decoding, hashing, recognizer creation,
  /// file steps) and resumes the task on the worker pool with its result, or rethrows what it
  /// threw. The task's worker serves other tasks meanwhile.
  ///
  /// g++ 12 miscompiles some awaits: it destroys a lambda that captures by value twice when the
  /// lambda is a temporary of the co_await expression, and breaks an await inside a condition.
  /// Name such a lambda first and give each await a statement of its own:
  ///   auto decode = [samples = std::move(samples)] { ... };
  ///   const auto text = co_await app.blocking(std::move(decode));
  ///   if (!text) ...
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
    return hand_off([this](auto job) { boost::asio::post(blocking_, std::move(job)); }, std::move(fn));
  }

  /// Awaited by a task: runs `fn`, a blocking wait on the network (an HTTP request, a download,
  /// the sign-in's callback), on a thread of its own and resumes the task on the worker pool with
  /// its result, or rethrows what it threw. One thread per wait in flight: a burst of requests
  /// that hang holds neither the workers nor the blocking pool, and no request queues behind
  /// another. The program has only a handful of such waits at any time.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> network(F fn) {
    return hand_off([this](auto job) { start_network_thread(std::move(job)); }, std::move(fn));
  }

  /// Runs `fn` once, when the application begins to end (join_pools, or its destruction), before
  /// any pool stops; at once when it has begun to end already. For a state whose threads of its own report into the application: the
  /// reports must end before the pools do, and the pools' threads take with them the processes
  /// they started, whose ends those threads would report.
  void on_close(std::function<void()> fn);

  /// Runs the on_close hooks, then waits for every queued task to finish; used by tests and at
  /// shutdown.
  void join_pools();

 private:
  template <class R>
  struct HandOffSignature {
    using type = void(std::exception_ptr, R);
  };

  /// Runs `fn` where `submit` puts it and completes the awaiting task on its own executor. Not a
  /// coroutine itself: the initiation owns `submit` and `fn` until it hands them over.
  template <class Submit, class F>
  static boost::asio::awaitable<std::invoke_result_t<F>> hand_off(Submit submit, F fn) {
    using R = std::invoke_result_t<F>;
    using Signature = typename HandOffSignature<R>::type;
    static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>, "a failed hand-off completes with R{}");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        [submit = std::move(submit), fn = std::move(fn)](auto handler) mutable {
          // Keeps the worker pool running until the task has resumed.
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          submit([handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
            std::exception_ptr error;
            std::conditional_t<std::is_void_v<R>, std::monostate, R> value{};
            {
              // Taken out of the job, so that what it holds is released before the task goes on.
              F run = std::move(fn);
              try {
                if constexpr (std::is_void_v<R>)
                  run();
                else
                  value = run();
              } catch (...) {
                error = std::current_exception();
              }
            }
            auto executor = work.get_executor();
            // The exception goes over whole: this thread keeps no reference that it could drop
            // while the task is still reading it.
            boost::asio::post(executor, [handler = std::move(handler), error = std::move(error),
                                         value = std::move(value)]() mutable {
              if constexpr (std::is_void_v<R>)
                std::move(handler)(error);
              else
                std::move(handler)(error, std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
  }

  void start_network_thread(std::move_only_function<void()> job);
  void run_close_hooks();

  platform::Platform services_;
  mutable std::mutex registry_mutex_;
  std::unordered_map<std::type_index, std::any> registry_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  std::mutex timers_mutex_;
  std::vector<std::weak_ptr<void>> timers_;  // pending spawn_after timers
  std::mutex close_mutex_;
  bool closing_ = false;  // the hooks have run; a later one runs at once
  std::vector<std::function<void()>> close_hooks_;
  std::mutex network_mutex_;
  std::list<std::thread> network_threads_;                   // one per network wait not yet joined
  std::vector<std::list<std::thread>::iterator> network_ended_;  // whose wait is over
};

template <>
struct App::HandOffSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace mirelo
