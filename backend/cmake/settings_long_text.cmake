# Long texts without spaces in the real settings window, run inside the services that scripts/test
# starts: each stays inside its card.
if(MIRELO_BUILD_TESTS)
  foreach(check IN ITEMS "HotkeyFallbackNoticeWrapsInsideItsCard;hotkey-fallback"
                         "VocabularyRefusalWrapsInsideItsCard;vocabulary-refusal")
    list(GET check 0 name)
    list(GET check 1 case)
    add_test(NAME SettingsLongText.${name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/settings_long_text_test.sh $<TARGET_FILE:mirelo>
              ${PROJECT_SOURCE_DIR} ${case})
    set_tests_properties(SettingsLongText.${name} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 180)
  endforeach()
endif()
