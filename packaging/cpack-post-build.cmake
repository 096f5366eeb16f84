# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Run by cpack after it has built the packages (CPACK_PACKAGE_FILES): each
# -dbgsym package is made again from its contents, since CMake's DEB
# generator lists its debug files in md5sums by their paths in cpack's
# staging tree, leaves them executable, and gives the package no
# documents. Debian's own debug packages have the main package's
# share/doc folder as theirs, through a link; so does each here. Made again
# with dpkg-deb, which gives each member SOURCE_DATE_EPOCH (cpack-project.cmake
# has set it), the package stays the same from build to build.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R ${package_file} ${tree} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package_file}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${package_file} Package Depends
      OUTPUT_VARIABLE fields RESULT_VARIABLE status)
  string(REGEX MATCH "Package: ([^\n]+)-dbgsym\n" _ "${fields}")
  set(main "${CMAKE_MATCH_1}")
  if(NOT status EQUAL 0 OR NOT main OR NOT fields MATCHES "\nDepends: ${main} \\(= ")
    message(FATAL_ERROR "${package_file}: not a -dbgsym package of one package:\n${fields}")
  endif()

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/lib/debug/*")
  list(SORT debug_files)
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY "${tree}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc")
  file(CREATE_LINK ${main} "${tree}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${main}-dbgsym" SYMBOLIC)

  file(REMOVE "${package_file}")
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${package_file}
      OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot build ${package_file} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
