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
