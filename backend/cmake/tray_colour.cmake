# The tray glyph on a dark and a light panel, with and without a compositor, read from the screen
# (its own X server, openbox, panel and compositor).
if(MIRELO_BUILD_TESTS)
  foreach(check IN ITEMS "LightOnADarkPanel;dark-panel" "DarkOnALightPanel;light-panel"
                         "FollowsANewPanel;new-panel" "InTheColourTheTrayHostPublishes;host-colour")
    list(GET check 0 name)
    list(GET check 1 case)
    foreach(compositor IN ITEMS none xcompmgr picom)
      add_test(NAME TrayColour.${name}.${compositor}
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/tray_colour_test.sh $<TARGET_FILE:mirelo>
                ${case} ${compositor})
      set_tests_properties(TrayColour.${name}.${compositor} PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 180)
    endforeach()
  endforeach()
endif()
