#pragma once
// What the product ships with, in one place.
#include <string_view>

#include "product_settings.h"

namespace mirelo {

inline constexpr std::string_view PRODUCT_NAME = "Mirelo";
inline constexpr std::string_view PRODUCT_VERSION = "2.4.0";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.mirelo.app";
/// The platform layer's own name, answered by get_platform.
inline constexpr std::string_view PLATFORM_NAME = "linux";

}  // namespace mirelo

namespace mirelo {

// ---------------------------------------------------------------------------------------------
// Speech-model distribution: the product's asset host and the SHA-256 digests of the six files it
// serves. Whoever builds the product supplies them as build settings (MIRELO_MODEL_ASSET_HOST,
// MIRELO_MODEL_SHA256_*, see backend/cmake/product.cmake); the defaults are placeholders with which
// the model download cannot succeed (each file fails its digest check).
// ---------------------------------------------------------------------------------------------
inline constexpr std::string_view MODEL_ASSET_HOST = MIRELO_MODEL_ASSET_HOST;
inline constexpr std::string_view MODEL_SHA256_TOKENS = MIRELO_MODEL_SHA256_TOKENS;
inline constexpr std::string_view MODEL_SHA256_DECODER = MIRELO_MODEL_SHA256_DECODER;
inline constexpr std::string_view MODEL_SHA256_JOINER = MIRELO_MODEL_SHA256_JOINER;
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART1 = MIRELO_MODEL_SHA256_ENCODER_PART1;
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART2 = MIRELO_MODEL_SHA256_ENCODER_PART2;
inline constexpr std::string_view MODEL_SHA256_ENCODER_PART3 = MIRELO_MODEL_SHA256_ENCODER_PART3;

}  // namespace mirelo
