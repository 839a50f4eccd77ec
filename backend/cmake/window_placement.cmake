# The main window's place and size in each mode through the real program, under window managers
# that take and let go of a window each in their own way, and at their own pace.
if(MIRELO_BUILD_TESTS)
  # Window manager and number of starts (six changes of mode each); icewm, the one that lost
  # requests made while it was still letting the window go, gets the most.
  foreach(check IN ITEMS "Icewm;icewm;6" "Fluxbox;fluxbox;3" "Jwm;jwm;3" "Xfwm4;xfwm4;3" "Metacity;metacity;3"
                         "Openbox;openbox;2")
    list(GET check 0 name)
    list(GET check 1 wm)
    list(GET check 2 starts)
    add_test(NAME WindowPlacement.EveryModeInPlaceUnder${name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/window_placement_test.sh $<TARGET_FILE:mirelo>
              ${PROJECT_SOURCE_DIR} ${wm} ${starts})
    set_tests_properties(WindowPlacement.EveryModeInPlaceUnder${name}
      PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 400)
  endforeach()
endif()
