# Embeds the built front end (frontend/dist) into the program: every file brotli-compressed into a
# generated source in the build tree. Without a built front end a minimal start page is embedded.
add_executable(mirelo_embed_files ${CMAKE_CURRENT_LIST_DIR}/embed_files.cpp)
target_link_libraries(mirelo_embed_files PRIVATE PkgConfig::BROTLI)

set(MIRELO_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_files.cpp)
# Runs on every build; the source is rewritten (and recompiled) only when the files changed.
add_custom_target(mirelo_embedded_files
  COMMAND mirelo_embed_files ${MIRELO_FRONTEND_DIST} ${MIRELO_EMBEDDED_SOURCE}
  BYPRODUCTS ${MIRELO_EMBEDDED_SOURCE}
  COMMENT "Embedding the front end"
  VERBATIM)
add_dependencies(mirelo_embedded_files frontend_dist)
target_sources(mirelo_core PRIVATE ${MIRELO_EMBEDDED_SOURCE})
add_dependencies(mirelo_core mirelo_embedded_files)
