# Protocol tests and fuzz targets (paths relative to the pairmirror folder).
em_add_test(protocol_parsers_test
  SOURCES protocol/protocol_parsers_test.cc
  LIBS pairmirror_core)
em_add_fuzzer(fuzz_cpg_message
  SOURCES protocol/cpg_message_fuzz.cc ${CMAKE_SOURCE_DIR}/tests/support/em_sandbox.cc
  LIBS pairmirror_core)
em_add_test(rogue_member_test
  SOURCES protocol/rogue_member_test.cc
  LIBS pairmirror_core PkgConfig::CPG
  TIMEOUT 300)
em_add_test(execute_request_test
  SOURCES update/execute_request_test.cc
  LIBS pairmirror_core)
em_add_test(file_replacement_test
  SOURCES protocol/file_replacement_test.cc
  LIBS pairmirror_core)
em_add_test(exchange_table_test
  SOURCES protocol/exchange_table_test.cc
  LIBS pairmirror_core)
em_add_test(storage_fault_test
  SOURCES protocol/storage_fault_test.cc
  LIBS pairmirror_core)
