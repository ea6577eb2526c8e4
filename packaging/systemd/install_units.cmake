# Runs at install time: writes the units with the paths of the prefix that
# is being installed into (cmake --install --prefix, or /usr for the
# package), so they always name the programs where they land.
# Set by the caller: EM_UNIT_SRC_DIR, EM_UNIT_WORK_DIR, EM_UNIT_DIR,
# EM_SBIN_SUBDIR, EM_BIN_SUBDIR, EM_DOC_SUBDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(EM_SBIN_DIR "${prefix}/${EM_SBIN_SUBDIR}")
set(EM_BIN_DIR "${prefix}/${EM_BIN_SUBDIR}")
set(EM_DOC_DIR "${prefix}/${EM_DOC_SUBDIR}")
file(READ "${EM_UNIT_SRC_DIR}/hardening.conf" EM_UNIT_HARDENING)
string(STRIP "${EM_UNIT_HARDENING}" EM_UNIT_HARDENING)
foreach(unit pairmirror kova_events)
  configure_file("${EM_UNIT_SRC_DIR}/${unit}.service.in" "${EM_UNIT_WORK_DIR}/${unit}.service" @ONLY)
  file(INSTALL "${EM_UNIT_WORK_DIR}/${unit}.service"
    DESTINATION "${prefix}/${EM_UNIT_DIR}")  # file(INSTALL) adds DESTDIR
endforeach()
