# The licence gate driven through the real shell and page (X server, session bus and keyring of
# its own, xdotool for the user).
if(MIRELO_BUILD_TESTS)
  add_test(NAME FrontendEula.ScrollingToTheEndAndAgreeingStoresTheRecord
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/frontend_eula_test.sh $<TARGET_FILE:mirelo>)
  set_tests_properties(FrontendEula.ScrollingToTheEndAndAgreeingStoresTheRecord PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
endif()
