# Tests and fuzz targets of the subscription subsystem.
add_library(kova_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/kova_test_support.cc)
target_link_libraries(kova_test_support PUBLIC kova_event_subsystem em_test_main)

em_add_test(kova_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cc
  LIBS kova_event_subsystem)
em_add_test(kova_subscription_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscription_store_test.cc
  LIBS kova_test_support)
em_add_test(kova_event_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_queue_test.cc
  LIBS kova_test_support)
em_add_test(kova_event_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_text_test.cc
  LIBS kova_event_subsystem)
em_add_test(kova_fifo_notify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_notify_test.cc
  LIBS kova_test_support)

em_add_fuzzer(fuzz_kova_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_payload_fuzz.cc
  ${CMAKE_SOURCE_DIR}/tests/support/em_sandbox.cc LIBS kova_event_subsystem)
em_add_fuzzer(fuzz_kova_event_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_text_fuzz.cc
  LIBS kova_event_subsystem)
em_add_fuzzer(fuzz_kova_subscription_item SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscription_item_fuzz.cc
  LIBS kova_event_subsystem)
