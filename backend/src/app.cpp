#include "app.h"

#include "platform/shell.h"

namespace mirelo {

App::App(platform::Platform services, unsigned workers, unsigned blocking)
    : services_(services), workers_(workers), blocking_(blocking) {}

App::~App() { join_pools(); }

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

void App::join_pools() {
  workers_.join();
  blocking_.join();
}

}  // namespace mirelo
