# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# cmake --install of each component into a staging root of its own: each
# lays out exactly its files; the plug-in keeps its symbols unless --strip
# is given; its bus policy lets
# it make its two calls and own nothing; the service's policy names the
# configured account, which its sysusers.d file makes and its systemd unit
# runs it as; query-storage.pc tells the header's flags and the plug-in's
# directory; the storage-service installed is the sample.
cmake_minimum_required(VERSION 3.18) # IN_LIST
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)

string(RANDOM LENGTH 8 tag)
set(root "${BUILD_DIR}/Testing/install-${tag}")
file(REMOVE_RECURSE "${root}")

foreach(component plugin dev tools service)
  set(stage "${root}/${component}")
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed:\n${out}")
  endif()
  installed_files(found "${stage}")
  expected_paths(wanted ${${component}_files})
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "component ${component} installed\n  ${found}\ninstead of\n  ${wanted}")
  endif()
endforeach()

# The plug-in as built, symbols and debug information kept for the
# vendor's own packaging to split off; with --strip, without them.
expected_paths(plugin ${plugin_files})
list(FILTER plugin INCLUDE REGEX "\\.so$")
set(stripped "${root}/stripped")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stripped}
        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component plugin --strip
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --component plugin --strip failed:\n${out}")
endif()
foreach(case "${root}/plugin;kept" "${stripped};stripped")
  list(GET case 0 stage)
  list(GET case 1 symbols)
  execute_process(COMMAND ${READELF} -S "${stage}${plugin}" OUTPUT_VARIABLE sections
      RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT sections MATCHES "\\.dynsym")
    message(FATAL_ERROR "cannot read the sections of ${stage}${plugin}")
  endif()
  if(symbols STREQUAL "kept" AND NOT sections MATCHES "\\.symtab")
    message(FATAL_ERROR "cmake --install without --strip stripped the plug-in:\n${sections}")
  elseif(symbols STREQUAL "stripped" AND sections MATCHES "\\.symtab|\\.debug_")
    message(FATAL_ERROR "cmake --install --strip left the plug-in's symbols:\n${sections}")
  endif()
endforeach()

# The plug-in's policy: the client's one call, in a file named after it.
expected_paths(policy ${plugin_files})
list(FILTER policy INCLUDE REGEX "/system\\.d/libquery-storage\\.conf$")
file(READ "${root}/plugin${policy}" text)
string(REGEX MATCHALL "<allow [^>]*>" rules "${text}")
set(wanted_rules
    "<allow send_destination=\"com.vorn.Storage\" send_interface=\"com.vorn.Storage\" send_member=\"GetAllStoragesInfo\"/>")
if(NOT rules STREQUAL wanted_rules OR text MATCHES "own=|<policy user")
  message(FATAL_ERROR "the plug-in's policy allows\n  ${rules}\ninstead of\n  ${wanted_rules}:\n${text}")
endif()

# The service's policy as configured, and the account it names.
set(service_root "${root}/service")
if(service_files)
  expected_paths(policy ${service_files})
  list(FILTER policy INCLUDE REGEX "/system\\.d/com\\.vorn\\.Storage\\.conf$")
  file(READ "${service_root}${policy}" text)
  if(NOT text MATCHES "<policy user=\"${SERVICE_USER}\">\n *<allow own=\"com.vorn.Storage\"/>" OR text MATCHES "@")
    message(FATAL_ERROR "the service's policy does not give the name to ${SERVICE_USER}:\n${text}")
  endif()
  file(STRINGS "${service_root}${PREFIX}/lib/sysusers.d/storage-service.conf" accounts REGEX "^[^#]")
  if(NOT accounts MATCHES "^u ${SERVICE_USER} - \"[^\"]+\" /nonexistent$")
    message(FATAL_ERROR "the service's sysusers.d file makes: ${accounts}")
  endif()
  expected_paths(unit ${service_files})
  list(FILTER unit INCLUDE REGEX "/systemd/system/storage-service\\.service$")
  file(STRINGS "${service_root}${unit}" unit REGEX "^[A-Za-z]+=")
  foreach(setting "Type=dbus" "BusName=com.vorn.Storage" "User=${SERVICE_USER}"
                  "ExecStart=${PREFIX}/${BINDIR}/storage-service --list ${SYSCONFDIR}/storage-service/storages.list")
    if(NOT setting IN_LIST unit)
      message(FATAL_ERROR "the service's unit lacks ${setting}:\n${unit}")
    endif()
  endforeach()
endif()

# pkg-config, through the staging root as a sysroot.
find_program(PKG_CONFIG pkg-config REQUIRED)
expected_paths(pc ${dev_files})
list(FILTER pc INCLUDE REGEX "\\.pc$")
get_filename_component(pc_dir "${root}/dev${pc}" DIRECTORY)
expected_paths(include_dir "${INCLUDEDIR}")
expected_paths(plugin_dir "${PLUGIN_DIR}")
foreach(query "--cflags;-I${root}/dev${include_dir}" "--variable=plugindir;${root}/dev${plugin_dir}")
  list(GET query 0 option)
  list(GET query 1 wanted)
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH=
          PKG_CONFIG_SYSROOT_DIR=${root}/dev ${PKG_CONFIG} ${option} query-storage
      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT answer STREQUAL wanted)
    message(FATAL_ERROR "pkg-config ${option} query-storage: \"${answer}\", expected \"${wanted}\"")
  endif()
endforeach()

if(service_files)
  expect_sample_service("${root}/service" ${service_files})
endif()

file(REMOVE_RECURSE "${root}")
message(STATUS "plugin, dev, tools and service install their files and no others")
