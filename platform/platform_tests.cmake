# Tests and fuzz targets of the platform layer (all but the command sockets).
set(PLAT ${CMAKE_CURRENT_SOURCE_DIR})

foreach(concept dbg threads result_record storage role event_bus daemon em_event checked unique_fd)
  em_add_test(platform_${concept}_test SOURCES ${PLAT}/${concept}_test.cc LIBS em_platform
              TIMEOUT 120)
endforeach()

# A tiny daemon that the daemon test launches.
if(NOT FUZZ)
  add_executable(daemon_probe ${PLAT}/daemon_probe_test.cc)
  target_link_libraries(daemon_probe PRIVATE em_platform)
  add_dependencies(platform_daemon_test daemon_probe)
endif()

em_add_fuzzer(fuzz_event_frame SOURCES ${PLAT}/event_frame_fuzz.cc ${PLAT}/event_frame.cc)

# No include runs from platform/ upward.
add_test(NAME platform_layer_check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake)
