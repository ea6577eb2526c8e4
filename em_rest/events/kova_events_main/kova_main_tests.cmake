# Tests of the kova_events daemon.
em_add_test(kova_intake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_test.cc
  LIBS kova_events_intake kova_test_support)
em_add_test(kova_events_daemon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kova_events_daemon_test.cc
  LIBS kova_events_intake kova_test_support TIMEOUT 120)
if(TARGET kova_events_daemon_test)
  add_dependencies(kova_events_daemon_test kova_events kova-subscriptions em-event)
endif()
