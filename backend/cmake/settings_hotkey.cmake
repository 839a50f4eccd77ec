# Capturing a Super combination in the real settings panel, run inside the services that
# scripts/test starts.
if(MIRELO_BUILD_TESTS)
  add_test(NAME SettingsHotkey.SuperWithAKeyIsCapturedAsCommandAndFires
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/settings_hotkey_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  set_tests_properties(SettingsHotkey.SuperWithAKeyIsCapturedAsCommandAndFires PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
endif()
