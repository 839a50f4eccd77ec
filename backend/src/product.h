#pragma once
// What the product ships with, in one place.
#include <string_view>

namespace mirelo {

inline constexpr std::string_view PRODUCT_NAME = "Mirelo";
inline constexpr std::string_view PRODUCT_VERSION = "2.4.0";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.mirelo.app";
/// The platform layer's own name, answered by get_platform.
inline constexpr std::string_view PLATFORM_NAME = "linux";

}  // namespace mirelo
