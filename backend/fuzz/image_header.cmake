# The image header reader lives in the Linux layer, which the fuzz build does not link (GTK); its
# one source needs nothing beyond the standard library.
mirelo_fuzzer(fuzz_image_header ${CMAKE_CURRENT_LIST_DIR}/image_header_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/backend/platform/linux/image_header.cpp)
