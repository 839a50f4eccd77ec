# A whole dictation through the real program, run inside the services that scripts/test starts.
if(MIRELO_BUILD_TESTS)
  add_test(NAME Dictation.HotkeySpeechHotkeyPastesIntoTheFocusedApplication
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/dictation_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  set_tests_properties(Dictation.HotkeySpeechHotkeyPastesIntoTheFocusedApplication PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 240)
endif()
