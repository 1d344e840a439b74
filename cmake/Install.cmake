# The install: the application in one directory of its own (APPDIR, the install prefix),
# laid out and marked as scripts/appdir.py describes. A prefix that the self-update would
# refuse (shared with other programs: /usr/local, /usr, a home directory, a directory with
# entries we did not put there; or in a directory where others can rename entries) is
# refused before anything is copied.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/korvane-desktop" CACHE PATH "The application directory" FORCE)
endif()
find_program(KORVANE_INSTALL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KORVANE_INSTALL_PYTHON3)
  find_program(KORVANE_INSTALL_PYTHON3 python3 REQUIRED)
endif()
set(_appdir_tool "${CMAKE_SOURCE_DIR}/scripts/appdir.py")

install(CODE "
  set(_appdir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  execute_process(COMMAND \"${KORVANE_INSTALL_PYTHON3}\" -I \"${_appdir_tool}\" prepare \"\${_appdir}\"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"korvane-desktop installs into a directory of its own, e.g. --prefix /opt/korvane-desktop\")
  endif()")
install(TARGETS korvane-desktop RUNTIME DESTINATION bin)
if(TARGET korvane_gtk)
  # Beside the executable, where the application role looks for it.
  install(TARGETS korvane_gtk LIBRARY DESTINATION bin)
endif()
install(DIRECTORY "${CMAKE_SOURCE_DIR}/data/icons/" DESTINATION share/icons)
install(CODE "
  execute_process(COMMAND \"${KORVANE_INSTALL_PYTHON3}\" -I \"${_appdir_tool}\" finish
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" --exec-appdir \"\${CMAKE_INSTALL_PREFIX}\"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"could not write the launcher entry and the install marker\")
  endif()")
