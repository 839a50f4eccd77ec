#include "commands.h"

#include <cstdlib>

#include "app.h"
#include "logging.h"
#include "platform/shell.h"
#include "product.h"

namespace mirelo {

nlohmann::json SimpleResult::to_json() const {
  return {{"success", success}, {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
}

const Bytes& cmd::Args::bytes() const {
  static const Bytes empty;
  if (body_ && std::holds_alternative<Bytes>(*body_)) return std::get<Bytes>(*body_);
  return empty;
}

Answer cmd::quit_app(App& app, const Args&) {
  platform::Result<> asked = std::unexpected(std::string("no shell"));
  if (auto* shell = app.platform().shell) asked = shell->exit(0);
  if (!asked) {
    logging::error("mirelo_lib", "failed to exit: {}", asked.error());
    std::exit(0);
  }
  return nullptr;
}

Answer cmd::get_platform(App&, const Args&) { return std::string(PLATFORM_NAME); }

Answer cmd::get_version(App&, const Args&) { return std::string(PRODUCT_VERSION); }

}  // namespace mirelo
