# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# cmake --install of each component into a staging root of its own: each
# lays out exactly its files; the plug-in is stripped, the bus policy names
# the configured account, query-storage.pc tells the header's flags and the
# plug-in's directory, the storage-service installed is the sample.
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)

string(RANDOM LENGTH 8 tag)
set(root "${BUILD_DIR}/Testing/install-${tag}")
file(REMOVE_RECURSE "${root}")

foreach(component plugin dev tools)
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

# The plug-in without its symbol table.
# Each file picked by its name: the lists' order follows the configured paths.
expected_paths(plugin ${plugin_files})
list(FILTER plugin INCLUDE REGEX "\\.so$")
execute_process(COMMAND ${READELF} -S "${root}/plugin${plugin}" OUTPUT_VARIABLE sections
    RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT sections MATCHES "\\.dynsym")
  message(FATAL_ERROR "cannot read the sections of the installed plug-in")
endif()
if(sections MATCHES "\\.symtab|\\.debug_")
  message(FATAL_ERROR "the installed plug-in is not stripped:\n${sections}")
endif()

# The policy as configured.
expected_paths(policy ${plugin_files})
list(FILTER policy INCLUDE REGEX "\\.conf$")
file(READ "${root}/plugin${policy}" text)
if(NOT text MATCHES "<policy user=\"${SERVICE_USER}\">" OR text MATCHES "@")
  message(FATAL_ERROR "the installed policy does not give the name to ${SERVICE_USER}:\n${text}")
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

if(tools_files)
  expect_sample_service("${root}/tools" ${tools_files})
endif()

file(REMOVE_RECURSE "${root}")
message(STATUS "plugin, dev and tools install their files and no others")
