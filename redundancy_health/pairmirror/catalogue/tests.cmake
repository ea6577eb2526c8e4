# Tests and fuzz targets of the file catalogue. Sandboxed: the area roots
# under /mnt/part.persistent and /run are private to each test process.
set(CATALOGUE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/catalogue)
em_add_test(catalogue_file_entry_test
  SOURCES ${CATALOGUE_DIR}/file_entry_test.cc
  LIBS pairmirror_core
  TIMEOUT 60)
em_add_test(catalogue_scan_test
  SOURCES ${CATALOGUE_DIR}/area_scan_test.cc ${CATALOGUE_DIR}/digest_file_test.cc
          ${CATALOGUE_DIR}/catalogue_fixture_test.cc
  LIBS pairmirror_core
  TIMEOUT 120)
em_add_fuzzer(fuzz_digest_file
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalogue/digest_reader_fuzz.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/catalogue/digest_reader.cc)
