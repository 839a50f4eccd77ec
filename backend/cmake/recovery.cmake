# The real program recovering from what happens to the processes it relies on, run inside the
# services that scripts/test starts.
if(MIRELO_BUILD_TESTS)
  add_test(NAME Recovery.AKilledSpeechProcessIsReplacedBeforeTheNextDictation
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/speech_restart_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  add_test(NAME Recovery.TheProgramOutlivesItsSessionBusAndReachesTheNextOne
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/session_bus_loss_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  add_test(NAME Recovery.TheSpeechEngineComesBackAfterAStormOfKills
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/speech_storm_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR} storm)
  add_test(NAME Recovery.AStoppedSpareSpeechProcessIsReplacedNotWaitedOn
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/speech_storm_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR} stopped-spare)
  set_tests_properties(Recovery.AKilledSpeechProcessIsReplacedBeforeTheNextDictation
    Recovery.TheProgramOutlivesItsSessionBusAndReachesTheNextOne PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 180)
  # Two dictations and up to the longest wait between two loads of the model in between.
  set_tests_properties(Recovery.TheSpeechEngineComesBackAfterAStormOfKills
    Recovery.AStoppedSpareSpeechProcessIsReplacedNotWaitedOn PROPERTIES
    LABELS integration RUN_SERIAL TRUE TIMEOUT 300)
endif()
