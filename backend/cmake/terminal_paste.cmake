# A dictation into each kind of terminal emulator through the real program, under a window manager
# on an X server of its own.
if(MIRELO_BUILD_TESTS)
  foreach(terminal IN ITEMS xterm urxvt xfce4-terminal kitty alacritty)
    add_test(NAME TerminalPaste.${terminal}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/terminal_paste_test.sh $<TARGET_FILE:mirelo>
              ${PROJECT_SOURCE_DIR} ${terminal})
    set_tests_properties(TerminalPaste.${terminal} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 180)
  endforeach()
endif()
