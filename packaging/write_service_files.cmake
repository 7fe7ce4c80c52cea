# Run by `cmake --install`: writes the unit and the bus activation file with the paths of the
# prefix being installed to. Expects QIRO_TEMPLATE_DIR, QIRO_OUTPUT_DIR, QIRO_LIBEXECDIR and
# QIRO_DATADIR (each directory relative to the prefix, or absolute).
cmake_path(ABSOLUTE_PATH QIRO_LIBEXECDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE QIRO_INSTALL_LIBEXECDIR)
cmake_path(ABSOLUTE_PATH QIRO_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE QIRO_INSTALL_DATADIR)
# NORMALIZE keeps a trailing slash of a prefix such as "/usr/": drop it.
string(REGEX REPLACE "(.)/$" "\\1" QIRO_INSTALL_LIBEXECDIR "${QIRO_INSTALL_LIBEXECDIR}")
string(REGEX REPLACE "(.)/$" "\\1" QIRO_INSTALL_DATADIR "${QIRO_INSTALL_DATADIR}")
foreach(name qiro-keyboard-helper.service org.zell.QiroKeyboard1.service)
  configure_file("${QIRO_TEMPLATE_DIR}/${name}.in" "${QIRO_OUTPUT_DIR}/${name}" @ONLY)
endforeach()
