#pragma once
// What the product ships with, in one place.
#include <array>
#include <cstddef>
#include <string_view>

namespace mirelo {

inline constexpr std::string_view PRODUCT_NAME = "Mirelo";
inline constexpr std::string_view PRODUCT_VERSION = "2.4.0";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.mirelo.app";
/// The platform layer's own name, answered by get_platform.
inline constexpr std::string_view PLATFORM_NAME = "linux";

}  // namespace mirelo

namespace mirelo {

// ---------------------------------------------------------------------------------------------
// Speech-model distribution. PLACEHOLDERS: the product's asset host and the SHA-256 digests of
// the six files it serves are supplied with the product and must be filled in here before a
// release; until then the model download cannot succeed (each file fails its digest check).
// ---------------------------------------------------------------------------------------------
inline constexpr std::string_view MODEL_ASSET_HOST = "assets.mirelo.invalid";
inline constexpr std::string_view MODEL_SHA256_TOKENS = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view MODEL_SHA256_DECODER = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view MODEL_SHA256_JOINER = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART1 = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART2 = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART3 = "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace mirelo

namespace mirelo {

namespace product_detail {
/// The parts joined at compile time, so an address is one constant built from its host.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto storage = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size() - 1};
};
inline constexpr std::string_view HTTPS = "https://";
inline constexpr std::string_view CHAT_PATH = "/api/v1/chat/completions";
inline constexpr std::string_view AUTH_PATH = "/auth";
inline constexpr std::string_view KEYS_PATH = "/api/v1/auth/keys";
inline constexpr std::string_view CALLBACK_PATH = "/auth/callback";
inline constexpr std::string_view DOWNLOAD_PATH = "/download";
inline constexpr std::string_view VERSION_PATH = "/version.json";
inline constexpr std::string_view REMOTE_CONFIG_PATH = "/remote-config.json";
}  // namespace product_detail

// ---------------------------------------------------------------------------------------------
// Online services. These are the only hosts the program talks to besides the asset host above.
// ---------------------------------------------------------------------------------------------
/// OpenRouter: chat completions (enhancement), the browser sign-in and the key exchange.
inline constexpr std::string_view OPENROUTER_HOST = "openrouter.ai";
/// The product's web site: the sign-in callback page, the download page, the HTTP-Referer.
inline constexpr std::string_view APP_SITE_HOST = "mirelo.app";

inline constexpr std::string_view OPENROUTER_CHAT_URL =
    product_detail::Joined<product_detail::HTTPS, OPENROUTER_HOST, product_detail::CHAT_PATH>::value;
inline constexpr std::string_view OPENROUTER_AUTH_URL =
    product_detail::Joined<product_detail::HTTPS, OPENROUTER_HOST, product_detail::AUTH_PATH>::value;
inline constexpr std::string_view OPENROUTER_KEYS_URL =
    product_detail::Joined<product_detail::HTTPS, OPENROUTER_HOST, product_detail::KEYS_PATH>::value;
inline constexpr std::string_view APP_SITE_URL = product_detail::Joined<product_detail::HTTPS, APP_SITE_HOST>::value;
inline constexpr std::string_view OAUTH_CALLBACK_URL =
    product_detail::Joined<product_detail::HTTPS, APP_SITE_HOST, product_detail::CALLBACK_PATH>::value;
inline constexpr std::string_view DOWNLOAD_PAGE_URL =
    product_detail::Joined<product_detail::HTTPS, APP_SITE_HOST, product_detail::DOWNLOAD_PATH>::value;
/// The version document and the remote configuration live beside the speech model.
inline constexpr std::string_view VERSION_URL =
    product_detail::Joined<product_detail::HTTPS, MODEL_ASSET_HOST, product_detail::VERSION_PATH>::value;
inline constexpr std::string_view REMOTE_CONFIG_URL =
    product_detail::Joined<product_detail::HTTPS, MODEL_ASSET_HOST, product_detail::REMOTE_CONFIG_PATH>::value;

static_assert(OPENROUTER_CHAT_URL == "https://openrouter.ai/api/v1/chat/completions" && OPENROUTER_CHAT_URL.size() == 45);
static_assert(OPENROUTER_AUTH_URL == "https://openrouter.ai/auth");
static_assert(OPENROUTER_KEYS_URL == "https://openrouter.ai/api/v1/auth/keys");
static_assert(APP_SITE_URL == "https://mirelo.app" && APP_SITE_URL.size() == 18);
static_assert(OAUTH_CALLBACK_URL == "https://mirelo.app/auth/callback" && OAUTH_CALLBACK_URL.size() == 32);
static_assert(DOWNLOAD_PAGE_URL == "https://mirelo.app/download");

}  // namespace mirelo
