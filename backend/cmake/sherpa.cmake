# sherpa-onnx and ONNX Runtime come from the pinned npm package (scripts/setup installs it);
# both libraries are copied beside the program, which finds them through RPATH $ORIGIN.
set(MIRELO_SHERPA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/sherpa/node_modules/sherpa-onnx-linux-x64)
set(MIRELO_SHERPA_LIBS
  ${MIRELO_SHERPA_DIR}/libsherpa-onnx-c-api.so
  ${MIRELO_SHERPA_DIR}/libonnxruntime.so)
foreach(lib IN LISTS MIRELO_SHERPA_LIBS)
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "${lib} is missing: run scripts/setup (npm ci in backend/sherpa)")
  endif()
endforeach()

set(MIRELO_SHERPA_OUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libsherpa-onnx-c-api.so)
set(MIRELO_ORT_OUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libonnxruntime.so)
add_custom_command(
  OUTPUT ${MIRELO_SHERPA_OUT} ${MIRELO_ORT_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MIRELO_SHERPA_LIBS} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  DEPENDS ${MIRELO_SHERPA_LIBS}
  COMMENT "Copying sherpa-onnx and ONNX Runtime beside the program")
add_custom_target(mirelo_sherpa_libs DEPENDS ${MIRELO_SHERPA_OUT} ${MIRELO_ORT_OUT})

add_library(mirelo_sherpa SHARED IMPORTED GLOBAL)
set_target_properties(mirelo_sherpa PROPERTIES
  IMPORTED_LOCATION ${MIRELO_SHERPA_OUT}
  IMPORTED_NO_SONAME FALSE)
add_dependencies(mirelo_sherpa mirelo_sherpa_libs)
# The C API library names ONNX Runtime as a dependency; let the linker find it in bin/ too.
set_target_properties(mirelo_sherpa PROPERTIES
  INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

# The speech process: the only program that loads the libraries. The main program starts it
# from beside itself when the page asks for a model.
# A spare process warms the library up on the tiny test model before the real model is asked
# for. Its four files (about 2.5 KB, made by tools/make_tiny_model.py and kept as sources) are
# built into the program rather than installed beside it, so the warm-up has nothing to find.
set(MIRELO_WARM_MODEL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/tiny-model)
set(MIRELO_WARM_MODEL_FILES
  ${MIRELO_WARM_MODEL_DIR}/encoder.int8.onnx ${MIRELO_WARM_MODEL_DIR}/decoder.int8.onnx
  ${MIRELO_WARM_MODEL_DIR}/joiner.int8.onnx ${MIRELO_WARM_MODEL_DIR}/tokens.txt)
set(MIRELO_WARM_MODEL_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/warm_model.cpp)
string(REPLACE ";" "|" MIRELO_WARM_MODEL_ARG "${MIRELO_WARM_MODEL_FILES}")
add_custom_command(
  OUTPUT ${MIRELO_WARM_MODEL_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${MIRELO_WARM_MODEL_SOURCE} -DFILES=${MIRELO_WARM_MODEL_ARG}
    -P ${CMAKE_CURRENT_LIST_DIR}/scripts/embed_warm_model.cmake
  DEPENDS ${MIRELO_WARM_MODEL_FILES} ${CMAKE_CURRENT_LIST_DIR}/scripts/embed_warm_model.cmake
  COMMENT "Embedding the warm-up model"
  VERBATIM)
add_executable(mirelo-speech ${CMAKE_CURRENT_SOURCE_DIR}/speech/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/sample_list.cpp
  ${MIRELO_WARM_MODEL_SOURCE})
target_include_directories(mirelo-speech PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/speech)
target_link_libraries(mirelo-speech PRIVATE mirelo_sherpa Threads::Threads)
set_target_properties(mirelo-speech PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
mirelo_target_defaults(mirelo-speech)

# The download tests and benchmarks serve the model files from a cpp-httplib server on 127.0.0.1.
# Their targets are defined after this file is read, so the link is added at the end of the directory.
pkg_check_modules(CPPHTTPLIB IMPORTED_TARGET cpp-httplib)
function(mirelo_speech_test_links)
  foreach(target mirelo mirelo_tests mirelo_integration_tests speech_bench slow_network_bench)
    if(TARGET ${target})
      add_dependencies(${target} mirelo-speech)
    endif()
  endforeach()
  if(TARGET speech_bench)
    # It compares the speech process with the library called in place.
    target_link_libraries(speech_bench PRIVATE mirelo_sherpa)
  endif()
  if(NOT CPPHTTPLIB_FOUND)
    return()
  endif()
  foreach(target mirelo_tests mirelo_integration_tests speech_bench slow_network_bench)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE PkgConfig::CPPHTTPLIB)
    endif()
  endforeach()
  # Benchmarks that transcribe, built away from the program and its speech process.
  foreach(target speech_bench slow_network_bench)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE MIRELO_SPEECH_PROGRAM="$<TARGET_FILE:mirelo-speech>"
                                                   MIRELO_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL mirelo_speech_test_links)
