# Tests and fuzz target of the command sockets (server and client).
set(CMD_DIR ${CMAKE_CURRENT_SOURCE_DIR})

em_add_test(cmd_socket_test
  SOURCES ${CMD_DIR}/cmd_frame_test.cc ${CMD_DIR}/cmd_client_test.cc ${CMD_DIR}/cmd_server_test.cc
  LIBS em_platform
  TIMEOUT 120)

em_add_fuzzer(fuzz_cmd_frame SOURCES ${CMD_DIR}/cmd_frame_fuzz.cc)
