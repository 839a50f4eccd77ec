# The main window on a small desktop under a window manager (its own X server, openbox and panel),
# driven with xdotool as a user would.
if(MIRELO_BUILD_TESTS)
  foreach(check IN ITEMS "SmallScreenGateFitsAndWindowManagerCloseActsAsClose;small-screen"
                         "PillKeepsItsShapeWithoutACompositor;no-compositor"
                         "AgreeingPutsThePillOnScreenAboveOtherWindows;agree-shows-pill"
                         "KeysAloneReadTheGateAndReachIAgree;keyboard-gate"
                         "RightClicksOpenNoMenu;no-context-menu"
                         "PillIsAboveAndOutOfTheTaskbarOnEveryStart;window-state")
    list(GET check 0 name)
    list(GET check 1 case)
    add_test(NAME DesktopWindow.${name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/desktop_window_test.sh $<TARGET_FILE:mirelo>
              ${PROJECT_SOURCE_DIR} ${case})
    set_tests_properties(DesktopWindow.${name} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 180)
  endforeach()
  # Six starts of the program, each with eight appearances of its window.
  set_tests_properties(DesktopWindow.PillIsAboveAndOutOfTheTaskbarOnEveryStart PROPERTIES TIMEOUT 600)
endif()
