# Fails when a file of the platform layer includes a header from above it.
# platform/ depends on nothing but itself (and system headers); its tests and
# the files in its testing/ folders may also use the shared test support in
# testing/.
#   cmake -DSOURCE_DIR=<repository> -P cmake/check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not set")
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cc)
set(violations "")
foreach(f ${files})
  file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(header MATCHES "^platform/")
      continue()
    endif()
    if(f MATCHES "(_(test|fuzz)\\.cc|/testing/[^/]*)$" AND header MATCHES "^testing/")
      continue()
    endif()
    string(APPEND violations "  ${f}: #include \"${header}\"\n")
  endforeach()
endforeach()
list(LENGTH files count)
if(violations)
  message(FATAL_ERROR "platform/ includes from above its layer:\n${violations}")
endif()
message(STATUS "platform/: ${count} files include only platform/ headers")
