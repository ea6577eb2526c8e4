# Tests of the kova_events daemon.
# The table and the events its rows build.
em_add_test(kova_resource_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_events_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/resource_table_test.cc
  LIBS kova_resource_table)
em_add_fuzzer(fuzz_em_event SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_events_fuzz.cc
  LIBS kova_resource_table)
em_add_test(kova_intake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_test.cc
  LIBS kova_events_intake kova_test_support)
# The daemon itself, with the tools that talk to it.
foreach(daemon_test kova_events_daemon_test kova_events_safety_test)
  em_add_test(${daemon_test} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${daemon_test}.cc
    LIBS kova_events_intake kova_test_support TIMEOUT 300)
  if(TARGET ${daemon_test})
    add_dependencies(${daemon_test} kova_events kova-subscriptions em-event)
  endif()
endforeach()
