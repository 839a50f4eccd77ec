# The hotkey through the real program, run inside the services that scripts/test starts: a Super
# combination captured in the settings panel.
if(MIRELO_BUILD_TESTS)
  foreach(test IN ITEMS "SettingsHotkey.SuperWithAKeyIsCapturedAsCommandAndFires|settings_hotkey_test.sh")
    string(REPLACE "|" ";" parts "${test}")
    list(GET parts 0 name)
    list(GET parts 1 script)
    add_test(NAME ${name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/${script} $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 300)
  endforeach()
endif()
