# HTTPS delivery: the libcurl session and the delivery threads, against real
# HTTPS servers on loopback (tests/support/https_test_server.h).
em_add_test(curl_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/curl_session_test.cc
  LIBS kova_event_subsystem)
em_add_test(delivery_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_thread_test.cc
  LIBS kova_event_subsystem)
em_add_fuzzer(fuzz_http_headers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_headers_fuzz.cc
          ${CMAKE_SOURCE_DIR}/tests/support/em_sandbox.cc
  LIBS kova_event_subsystem)
