# The online services through the real program, against local stand-ins reached over HTTPS.
if(MIRELO_BUILD_TESTS)
  add_test(NAME Online.EnhancedDictationPastesTheRewrittenText
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/enhanced_dictation_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  add_test(NAME Online.StartupChecksWaitAndObeyTheSetting
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tests/integration/online_startup_test.sh $<TARGET_FILE:mirelo> ${PROJECT_SOURCE_DIR})
  set_tests_properties(Online.EnhancedDictationPastesTheRewrittenText Online.StartupChecksWaitAndObeyTheSetting
    PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
endif()

# The enhancement benchmark answers from a local cpp-httplib server, like the tests.
function(mirelo_online_bench_links)
  if(TARGET enhancer_bench AND CPPHTTPLIB_FOUND)
    target_link_libraries(enhancer_bench PRIVATE PkgConfig::CPPHTTPLIB)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL mirelo_online_bench_links)
