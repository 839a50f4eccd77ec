# The default window icon: the product's icon (the one the page shows) as 32x32 raw RGBA, compiled
# into the core.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(mirelo_window_icon ${CMAKE_CURRENT_LIST_DIR}/window_icon.cpp)
target_link_libraries(mirelo_window_icon PRIVATE PkgConfig::GDK_PIXBUF)

set(MIRELO_WINDOW_ICON_SOURCE ${PROJECT_SOURCE_DIR}/frontend/src/assets/icon.png)
set(MIRELO_WINDOW_ICON_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(OUTPUT ${MIRELO_WINDOW_ICON_GENERATED}
  COMMAND mirelo_window_icon ${MIRELO_WINDOW_ICON_SOURCE} ${MIRELO_WINDOW_ICON_GENERATED}
  DEPENDS mirelo_window_icon ${MIRELO_WINDOW_ICON_SOURCE}
  COMMENT "Making the window icon"
  VERBATIM)
target_sources(mirelo_core PRIVATE ${MIRELO_WINDOW_ICON_GENERATED})
