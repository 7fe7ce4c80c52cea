cmake_minimum_required(VERSION 3.18...3.25)
# Installs the build into scratch roots and checks what lands there:
# - with prefix /usr, exactly the files listed in EXPECTED_FILES (no stand-in, no sample data);
# - with a prefix other than the configured one, the unit in <prefix>/lib/systemd/user and the
#   unit's ExecStart and the bus activation file's Exec naming <prefix>/libexec, the binary there.
# Expects BUILD_DIR, WORK_DIR and EXPECTED_FILES.
set(failures "")

function(install_into root prefix)
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  set(ENV{DESTDIR} "${root}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  unset(ENV{DESTDIR})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${prefix} failed (${status}):\n${out}")
  endif()
endfunction()

function(expect_line file line)
  if(NOT EXISTS "${file}")
    set(failures "${failures}\nmissing ${file}" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS "${file}" lines)
  if(NOT line IN_LIST lines)
    set(failures "${failures}\n${file} lacks the line \"${line}\"; it has:\n${lines}" PARENT_SCOPE)
  endif()
endfunction()

# The packaged layout.
set(usr_root "${WORK_DIR}/usr-root")
install_into("${usr_root}" /usr)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${usr_root}" "${usr_root}/*")
list(TRANSFORM installed PREPEND "/")
list(SORT installed)
file(STRINGS "${EXPECTED_FILES}" expected REGEX "^/.*[^/]$")
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_text "${installed}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  set(failures "${failures}\nprefix /usr installs\n  ${installed_text}\nbut the package lists\n  ${expected_text}")
endif()
expect_line("${usr_root}/usr/lib/systemd/user/qiro-keyboard-helper.service"
  "ExecStart=/usr/libexec/qiro-keyboard-helper")
expect_line("${usr_root}/usr/share/dbus-1/services/org.zell.QiroKeyboard1.service"
  "Exec=/usr/libexec/qiro-keyboard-helper")

# A prefix the build was not configured with (a trailing slash must not double the separator).
set(opt_root "${WORK_DIR}/opt-root")
install_into("${opt_root}" /opt/qiro-check/)
set(unit "${opt_root}/opt/qiro-check/lib/systemd/user/qiro-keyboard-helper.service")
expect_line("${unit}" "ExecStart=/opt/qiro-check/libexec/qiro-keyboard-helper")
expect_line("${unit}" "Documentation=file:///opt/qiro-check/share/doc/qiro-keyboard-helper/README.md")
expect_line("${opt_root}/opt/qiro-check/share/dbus-1/services/org.zell.QiroKeyboard1.service"
  "Exec=/opt/qiro-check/libexec/qiro-keyboard-helper")
if(NOT EXISTS "${opt_root}/opt/qiro-check/libexec/qiro-keyboard-helper")
  set(failures "${failures}\nthe binary is not at /opt/qiro-check/libexec/qiro-keyboard-helper")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "install layout:${failures}")
endif()
message(STATUS "install layout: ${CMAKE_CURRENT_LIST_FILE} checks passed")
