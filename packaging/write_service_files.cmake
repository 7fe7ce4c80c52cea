# Run by `cmake --install`: writes the unit and the bus activation file with the paths of the
# prefix being installed to. Expects QIRO_TEMPLATE_DIR, QIRO_OUTPUT_DIR, QIRO_LIBEXECDIR and
# QIRO_DATADIR (each directory relative to the prefix, or absolute).
# get_filename_component normalises and drops a trailing slash of a prefix such as "/usr/"
# (cmake_path needs CMake 3.20).
get_filename_component(QIRO_INSTALL_LIBEXECDIR "${QIRO_LIBEXECDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
get_filename_component(QIRO_INSTALL_DATADIR "${QIRO_DATADIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
foreach(name qiro-keyboard-helper.service org.zell.QiroKeyboard1.service)
  configure_file("${QIRO_TEMPLATE_DIR}/${name}.in" "${QIRO_OUTPUT_DIR}/${name}" @ONLY)
endforeach()
