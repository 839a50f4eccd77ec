#include "app.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/shell.h"

namespace mirelo {

App::App(platform::Platform services, unsigned workers, unsigned blocking)
    : services_(services), workers_(workers), blocking_(blocking) {}

App::~App() {
  run_close_hooks();
  {
    std::lock_guard lock(timers_mutex_);
    for (auto& weak : timers_)
      if (auto timer = std::static_pointer_cast<boost::asio::steady_timer>(weak.lock())) timer->cancel();
    timers_.clear();
  }
  join_pools();
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  try {
    if (services_.shell) (void)services_.shell->emit(event, payload);
  } catch (...) {
  }
}

void App::post_main(std::function<void()> fn) {
  if (services_.shell) services_.shell->post_main(std::move(fn));
}

void App::spawn(std::function<void()> fn) { boost::asio::post(workers_, std::move(fn)); }

void App::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(workers_.get_executor(), delay);
  {
    std::lock_guard lock(timers_mutex_);
    std::erase_if(timers_, [](const std::weak_ptr<void>& weak) { return weak.expired(); });
    timers_.push_back(timer);
  }
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& error) {
    if (!error) fn();
  });
}

void App::start_network_thread(std::move_only_function<void()> job) {
  std::lock_guard lock(network_mutex_);
  // Threads whose wait is over are joined here, so they do not pile up over a long run.
  for (auto ended : network_ended_) {
    ended->join();
    network_threads_.erase(ended);
  }
  network_ended_.clear();
  auto self = network_threads_.emplace(network_threads_.end());
  // The thread reports its end under the lock, which is held until `self` is in place.
  *self = std::thread([this, self, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job held goes before the thread is reported as ended
    std::lock_guard lock(network_mutex_);
    network_ended_.push_back(self);
  });
}

void App::on_close(std::function<void()> fn) {
  {
    std::lock_guard lock(close_mutex_);
    if (!closing_) {
      close_hooks_.push_back(std::move(fn));
      return;
    }
  }
  fn();  // from a task that the pools' end waits for: now, or never
}

void App::run_close_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(close_mutex_);
    closing_ = true;
    hooks.swap(close_hooks_);
  }
  for (auto& hook : hooks) hook();
}

void App::join_pools() {
  run_close_hooks();
  // A task waiting on the blocking pool or the network keeps the worker pool running until it
  // has resumed and ended, so once the workers are done no task can start a new wait.
  workers_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(network_mutex_);
    threads.swap(network_threads_);
    network_ended_.clear();
  }
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(network_mutex_);
    network_ended_.clear();  // they pointed into `threads`
  }
  blocking_.join();
}

}  // namespace mirelo
