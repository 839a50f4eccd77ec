# The sign-in's loopback callback server is a cpp-httplib server.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(mirelo_core PUBLIC PkgConfig::CPPHTTPLIB)

# The sign-in through the real program: settings panel, browser stand-in, key exchange over HTTPS.
if(MIRELO_BUILD_TESTS)
  add_test(NAME OAuth.SignInThroughTheBrowserStoresTheKey
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/oauth_signin_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  set_tests_properties(OAuth.SignInThroughTheBrowserStoresTheKey PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
  # Another user's process brings its code first; it runs as uid 65534, which needs root.
  add_test(NAME OAuth.AnotherUsersCallbackIsRefusedAndTheBrowserStillSignsIn
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/oauth_signin_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR}
            foreign-user-first)
  set_tests_properties(OAuth.AnotherUsersCallbackIsRefusedAndTheBrowserStillSignsIn PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# The sign-in with an opener that fails at once, and with one that stays in the foreground.
if(MIRELO_BUILD_TESTS)
  foreach(case_name IN ITEMS failing foreground)
    add_test(NAME OAuth.SignInWithAnOpener-${case_name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/oauth_opener_test.sh $<TARGET_FILE:mirelo>
              ${PROJECT_SOURCE_DIR} ${case_name})
    set_tests_properties(OAuth.SignInWithAnOpener-${case_name} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
  endforeach()
endif()
