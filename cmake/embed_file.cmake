# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Writes a C++ header that holds a file's bytes as a NUL-terminated array:
#
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_file.cmake
#
# Run at build time, so that the header follows every change of the file.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
    "// Generated from ${source_name} at build time; do not edit.\n"
    "#pragma once\n"
    "inline constexpr char ${NAME}[] = {${bytes}'\\0'};\n")
