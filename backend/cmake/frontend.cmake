# Embeds the built front end (the page folder in the build tree) into the program: every file
# brotli-compressed into a generated source in the build tree. Embedding runs only when the page
# was built again, and the source is rewritten (and recompiled) only when the files changed.
add_executable(mirelo_embed_files ${CMAKE_CURRENT_LIST_DIR}/embed_files.cpp)
target_link_libraries(mirelo_embed_files PRIVATE PkgConfig::BROTLI)

set(MIRELO_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${MIRELO_EMBEDDED_SOURCE}
  COMMAND mirelo_embed_files ${MIRELO_FRONTEND_DIST} ${MIRELO_EMBEDDED_SOURCE}
  DEPENDS mirelo_embed_files ${MIRELO_FRONTEND_INDEX}
  COMMENT "Embedding the front end"
  VERBATIM)
add_custom_target(mirelo_embedded_files DEPENDS ${MIRELO_EMBEDDED_SOURCE})
add_dependencies(mirelo_embedded_files frontend_dist)
target_sources(mirelo_core PRIVATE ${MIRELO_EMBEDDED_SOURCE})
add_dependencies(mirelo_core mirelo_embedded_files)
