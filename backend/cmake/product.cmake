# What whoever builds the product supplies: the asset host the speech model is fetched from (a host
# name, with ":port" when it is not 443) and the SHA-256 digests of the six files it serves under
# /model. The defaults are placeholders that no host answers and no file matches, so the download
# fails until they are set, for example:
#   cmake -S . -B build -DMIRELO_MODEL_ASSET_HOST=assets.example.com \
#     -DMIRELO_MODEL_SHA256_TOKENS=<64 hex digits> ... -DMIRELO_MODEL_SHA256_ENCODER_PART3=<64 hex digits>
# They reach the code through a header generated into the build tree (product.h reads it).
set(MIRELO_MODEL_ASSET_HOST "assets.mirelo.invalid" CACHE STRING
  "Host (and :port) of the asset host that serves the speech model under https://HOST/model")
if(MIRELO_MODEL_ASSET_HOST STREQUAL "" OR MIRELO_MODEL_ASSET_HOST MATCHES "[/\"\\\\ ]")
  message(FATAL_ERROR "MIRELO_MODEL_ASSET_HOST must be a host name with an optional :port, not \"${MIRELO_MODEL_ASSET_HOST}\"")
endif()
set(MIRELO_MODEL_FILE_SETTINGS TOKENS DECODER JOINER ENCODER_PART1 ENCODER_PART2 ENCODER_PART3)
foreach(file IN LISTS MIRELO_MODEL_FILE_SETTINGS)
  set(MIRELO_MODEL_SHA256_${file} "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "SHA-256 of the model file ${file} on the asset host, 64 lower-case hexadecimal digits")
  if(NOT MIRELO_MODEL_SHA256_${file} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "MIRELO_MODEL_SHA256_${file} must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${MIRELO_MODEL_SHA256_${file}}" digits)
  if(NOT digits EQUAL 64)
    message(FATAL_ERROR "MIRELO_MODEL_SHA256_${file} must be 64 lower-case hexadecimal digits")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/product_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/product_settings.h
  @ONLY)

# Shows what a build took from its settings; the settings test builds it in a tree of its own.
add_executable(mirelo_model_settings_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/model_settings_probe.cpp)
target_link_libraries(mirelo_model_settings_probe PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_include_directories(mirelo_model_settings_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${CMAKE_CURRENT_BINARY_DIR}/generated)

if(MIRELO_BUILD_TESTS)
  add_test(NAME ModelSettings.ABuildTakesTheAssetHostAndDigestsFromItsSettings
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/model_settings_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(ModelSettings.ABuildTakesTheAssetHostAndDigestsFromItsSettings PROPERTIES
    LABELS unit TIMEOUT 600)

  # The download of a build given a host and digests, against a local host: it builds the program
  # again in a tree of its own, configured like this one, and keeps that tree for the next run.
  set(model_download_tree_args -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DMIRELO_SANITIZE=${MIRELO_SANITIZE})
  foreach(launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
    if(${launcher})
      list(APPEND model_download_tree_args -D${launcher}=${${launcher}})
    endif()
  endforeach()
  add_test(NAME ModelDownload.ABuildWithAnAssetHostFetchesChecksAssemblesAndLoadsTheModel
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/model_download_test.sh ${PROJECT_SOURCE_DIR}
      ${CMAKE_BINARY_DIR}/model-download-tree ${model_download_tree_args})
  set_tests_properties(ModelDownload.ABuildWithAnAssetHostFetchesChecksAssemblesAndLoadsTheModel PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 1800)
endif()
