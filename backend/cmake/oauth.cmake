# The sign-in's loopback callback server is a cpp-httplib server.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(mirelo_core PUBLIC PkgConfig::CPPHTTPLIB)
