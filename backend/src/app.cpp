#include "app.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/shell.h"

namespace mirelo {

App::App(platform::Platform services, unsigned workers, unsigned blocking)
    : services_(services), workers_(workers), blocking_(blocking) {}

App::~App() {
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

void App::join_pools() {
  workers_.join();
  blocking_.join();
}

}  // namespace mirelo
