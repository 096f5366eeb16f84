# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Reads NEWS.md (see its head for the format).
#
#   qs_news_releases(FILE OUT)
#     OUT: one entry per release, newest first, "VERSION|YYYY-MM-DD|ITEM|ITEM..."
#     with each item's lines joined by "\n" and Markdown's backticks dropped
#   qs_news_text(TEXT OUT)
#     OUT: a field of such an entry as written in NEWS.md
#   qs_date_epoch(YYYY-MM-DD OUT)
#     OUT: the seconds from 1970-01-01 to that day at 00:00 UTC

# Closes the item and the release being read (qs_news_releases' variables).
macro(_qs_news_close_item)
  if(item)
    string(APPEND release "|${item}")
  endif()
  set(item "")
endmacro()
macro(_qs_news_close_release)
  _qs_news_close_item()
  if(release)
    list(APPEND releases "${release}")
  endif()
endmacro()

function(qs_news_releases file out)
  # CMake lists split at semicolons: the text carries them as a mark that
  # qs_news_text() turns back.
  file(READ "${file}" content)
  string(REPLACE ";" "@qs-semicolon@" content "${content}")
  string(REPLACE "|" "@qs-bar@" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(releases "")
  set(release "")
  set(item "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
      _qs_news_close_release()
      set(release "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    elseif(release AND line MATCHES "^- (.*)$")
      _qs_news_close_item()
      set(item "${CMAKE_MATCH_1}")
    elseif(item AND line MATCHES "^  +(.*)$")
      string(APPEND item "\n${CMAKE_MATCH_1}")
    elseif(release AND line MATCHES "^#")
      break()
    endif()
  endforeach()
  _qs_news_close_release()
  string(REPLACE "`" "" releases "${releases}")
  if(NOT releases)
    message(FATAL_ERROR "${file}: no release (## VERSION (YYYY-MM-DD)) found")
  endif()
  set(${out} "${releases}" PARENT_SCOPE)
endfunction()

# Days from the civil date (the proleptic Gregorian calendar).
function(qs_date_epoch date out)
  string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" _ "${date}")
  set(y ${CMAKE_MATCH_1})
  set(m ${CMAKE_MATCH_2})
  set(d ${CMAKE_MATCH_3})
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(qs_news_text text out)
  string(REPLACE "@qs-semicolon@" ";" text "${text}")
  string(REPLACE "@qs-bar@" "|" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
