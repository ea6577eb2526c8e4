# Tests of the pairmirror frame (sandboxed: private /tmp, /run and logs).
em_add_test(pairmirror_frame_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/frame/daemon_log_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/frame/diag_commands_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/frame/sync_context_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/frame/cleanup_thread_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/update/rpc_update_test.cc
  LIBS pairmirror_core
  TIMEOUT 120)
em_add_test(pairmirror_daemon_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/daemon_test.cc
  LIBS em_platform
  TIMEOUT 120)
# It runs the built daemon and client (pairmirrorctl is defined later).
if(TARGET pairmirror_daemon_test)
  add_dependencies(pairmirror_daemon_test pairmirror pairmirrorctl)
endif()

em_add_fuzzer(fuzz_diag_command
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/diag_commands_fuzz.cc
          ${CMAKE_SOURCE_DIR}/tests/support/em_sandbox.cc
  LIBS pairmirror_core)
