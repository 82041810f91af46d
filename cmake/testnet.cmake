# Reads the test network's table (tests/testnet.txt: address blocks per family
# of tests, the names of the namespace's hosts file) and writes the hosts file
# and the tests' header from it, after checking the table keeps its rules.
#
# Included by tests/CMakeLists.txt, which calls
#   virelle_testnet_generate(TABLE HOSTS HEADER)
# when CMake configures the tests. Scripts that need the hosts file before any
# build exists run it on its own:
#   cmake -DTESTNET_TABLE=tests/testnet.txt -DTESTNET_HOSTS=out -P cmake/testnet.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()

# Sets OUT to the 32-bit value of the IPv4 address TEXT, or to "" when TEXT is
# not one.
function(_testnet_ipv4 text out)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  foreach(octet ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    if(octet GREATER 255)
      message(FATAL_ERROR "testnet: ${text} is not an IPv4 address")
    endif()
  endforeach()
  math(EXPR value "(${CMAKE_MATCH_1} << 24) + (${CMAKE_MATCH_2} << 16) + (${CMAKE_MATCH_3} << 8) + ${CMAKE_MATCH_4}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Sets FIRST_OUT and LAST_OUT to the first and last address of CIDR, which
# must name its network's first address.
function(_testnet_cidr cidr first_out last_out)
  if(NOT cidr MATCHES "^([0-9.]+)/([0-9]+)$")
    message(FATAL_ERROR "testnet: ${cidr} is not an IPv4 CIDR")
  endif()
  set(prefix ${CMAKE_MATCH_2})
  _testnet_ipv4(${CMAKE_MATCH_1} first)
  if(first STREQUAL "" OR prefix GREATER 32)
    message(FATAL_ERROR "testnet: ${cidr} is not an IPv4 CIDR")
  endif()
  math(EXPR size "1 << (32 - ${prefix})")
  math(EXPR last "${first} + ${size} - 1")
  math(EXPR misaligned "${first} % ${size}")
  set(${first_out} ${first} PARENT_SCOPE)
  set(${last_out} ${last} PARENT_SCOPE)
  set(_testnet_misaligned ${misaligned} PARENT_SCOPE)
endfunction()

# Writes CONTENT to PATH unless PATH already holds it, so a second configure
# rebuilds nothing.
function(_testnet_write path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# Reads TABLE and writes the hosts file HOSTS and, unless HEADER is empty, the
# C++ header HEADER. Fails on a table that breaks a rule of its header.
function(virelle_testnet_generate table hosts header)
  file(READ "${table}" text)
  # CMake lists split at ';' and stop splitting inside '[...]': carry
  # those characters of comments as words until the output.
  string(REPLACE ";" "@semicolon@" text "${text}")
  string(REPLACE "[" "@open@" text "${text}")
  string(REPLACE "]" "@close@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  set(blocks "")
  set(names "")
  set(lo_ranges "")
  set(paragraph 0)
  set(current_block "")
  set(body "")        # the hosts file after its header, in table order
  set(constants "")   # the header's constants, in table order
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    set(where "${table}:${line_number}")
    if(line STREQUAL "")
      math(EXPR paragraph "${paragraph} + 1")
      continue()
    endif()
    if(line MATCHES "^##")
      continue()
    endif()
    if(line MATCHES "^#")
      string(APPEND body "${line}\n")
      continue()
    endif()
    string(STRIP "${line}" line)
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(GET words 0 kind)
    if(kind STREQUAL "lo")
      list(GET words 1 range)
      if(NOT range MATCHES "^([0-9.]+)/([0-9]+)$")
        message(FATAL_ERROR "${where}: lo wants ADDRESS/PREFIX, not ${range}")
      endif()
      _testnet_ipv4(${CMAKE_MATCH_1} address)
      set(lo_prefix ${CMAKE_MATCH_2})
      math(EXPR size "1 << (32 - ${lo_prefix})")
      math(EXPR lo_first "${address} - ${address} % ${size}")
      math(EXPR lo_last "${lo_first} + ${size} - 1")
      list(APPEND lo_ranges "${range}")
      set(_lo_${range}_first ${lo_first})
      set(_lo_${range}_last ${lo_last})
      continue()
    endif()
    list(LENGTH words count)
    if(count LESS 3)
      message(FATAL_ERROR "${where}: too short: ${line}")
    endif()
    list(GET words 1 id)
    if(NOT id MATCHES "^[A-Z][A-Za-z0-9]*$")
      message(FATAL_ERROR "${where}: ${id} is not a name for a constant (UpperCamelCase)")
    endif()
    if(id IN_LIST blocks OR id IN_LIST names)
      message(FATAL_ERROR "${where}: ${id} is in the table twice")
    endif()
    if(kind STREQUAL "block")
      if(count LESS 4)
        message(FATAL_ERROR "${where}: block ${id} needs a note saying whose it is")
      endif()
      list(GET words 2 cidr)
      _testnet_cidr(${cidr} first last)
      if(NOT _testnet_misaligned EQUAL 0)
        message(FATAL_ERROR "${where}: ${cidr} does not start its network")
      endif()
      list(SUBLIST words 3 -1 note_words)
      list(JOIN note_words " " note)
      foreach(other IN LISTS blocks)
        if(NOT (last LESS _block_${other}_first OR first GREATER _block_${other}_last))
          message(FATAL_ERROR "${where}: ${id} ${cidr} overlaps ${other} ${_block_${other}_cidr}")
        endif()
      endforeach()
      string(REGEX REPLACE "^.*/" "" prefix ${cidr})
      set(_block_${id}_first ${first})
      set(_block_${id}_last ${last})
      set(_block_${id}_cidr ${cidr})
      set(_block_${id}_paragraph ${paragraph})
      list(APPEND blocks ${id})
      set(current_block ${id})
      string(APPEND body "# ${id}: ${cidr}, ${note}\n")
      math(EXPR hex "${first}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND constants "\n// ${cidr}: ${note}\ninline constexpr Block k${id}{${hex}u, ${prefix}};\n")
    elseif(kind STREQUAL "name")
      if(current_block STREQUAL "")
        message(FATAL_ERROR "${where}: a name before the first block")
      endif()
      list(GET words 2 host)
      list(SUBLIST words 3 -1 addresses)
      foreach(other IN LISTS names)
        if(_name_${other}_host STREQUAL host)
          message(FATAL_ERROR "${where}: ${host} is in the table twice")
        endif()
      endforeach()
      # An address leads into its own family's blocks (those of its
      # paragraph) or into none.
      foreach(address IN LISTS addresses)
        _testnet_ipv4(${address} value)
        if(value STREQUAL "")
          if(NOT address MATCHES ":")
            message(FATAL_ERROR "${where}: ${address} is not an address")
          endif()
          continue()
        endif()
        foreach(other IN LISTS blocks)
          if(NOT (value LESS _block_${other}_first OR value GREATER _block_${other}_last)
             AND NOT _block_${other}_paragraph EQUAL paragraph)
            message(FATAL_ERROR "${where}: ${host} leads to ${address}, in ${other}'s block ${_block_${other}_cidr}")
          endif()
        endforeach()
      endforeach()
      set(_name_${id}_host ${host})
      set(_name_${id}_addresses "${addresses}")
      list(APPEND names ${id})
      string(APPEND body "@${id}@\n")
      list(JOIN addresses " " shown)
      string(APPEND constants "inline const std::string k${id} = \"${host}\";  // ${shown}\n")
    else()
      message(FATAL_ERROR "${where}: unknown line: ${line}")
    endif()
  endforeach()

  # c-ares 1.34 joins the lines that share an address into one entry, c-ares
  # 1.18 takes the lines that name the name: both agree only when names that
  # share an address share all of them, in the same order.
  foreach(id IN LISTS names)
    foreach(other IN LISTS names)
      if(id STREQUAL other OR _name_${id}_addresses STREQUAL _name_${other}_addresses)
        continue()
      endif()
      foreach(address IN LISTS _name_${id}_addresses)
        if(address IN_LIST _name_${other}_addresses)
          list(JOIN _name_${id}_addresses " " these)
          list(JOIN _name_${other}_addresses " " those)
          message(FATAL_ERROR "testnet: ${_name_${id}_host} (${these}) and ${_name_${other}_host} (${those}) "
                              "share ${address} but not all their addresses")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # Off loopback only lo's ranges are this namespace's own.
  _testnet_cidr(127.0.0.0/8 loopback_first loopback_last)
  foreach(id IN LISTS blocks)
    if(NOT (_block_${id}_last LESS loopback_first OR _block_${id}_first GREATER loopback_last))
      continue()
    endif()
    set(on_lo FALSE)
    foreach(range IN LISTS lo_ranges)
      if(NOT _block_${id}_first LESS _lo_${range}_first AND NOT _block_${id}_last GREATER _lo_${range}_last)
        set(on_lo TRUE)
      endif()
    endforeach()
    if(NOT on_lo)
      message(FATAL_ERROR "testnet: block ${id} ${_block_${id}_cidr} is neither loopback nor inside a lo line")
    endif()
  endforeach()

  # One line per address, naming every name of the table that has it; names
  # with the same addresses come out at the first one's place.
  set(done "")
  foreach(id IN LISTS names)
    set(lines_of_name "")
    if(NOT id IN_LIST done)
      set(hosts_of_line "")
      foreach(other IN LISTS names)
        if(_name_${other}_addresses STREQUAL _name_${id}_addresses)
          string(APPEND hosts_of_line " ${_name_${other}_host}")
          list(APPEND done ${other})
        endif()
      endforeach()
      string(STRIP "${hosts_of_line}" hosts_of_line)
      foreach(address IN LISTS _name_${id}_addresses)
        string(APPEND lines_of_name "${address}\t${hosts_of_line}\n")
      endforeach()
    endif()
    string(REPLACE "@${id}@\n" "${lines_of_name}" body "${body}")
  endforeach()

  set(lo_lines "")
  foreach(range IN LISTS lo_ranges)
    string(APPEND lo_lines "# on lo: ${range}\n")
  endforeach()
  string(REPLACE "@semicolon@" ";" body "${body}")
  string(REPLACE "@open@" "[" body "${body}")
  string(REPLACE "@close@" "]" body "${body}")
  _testnet_write("${hosts}" "\
# /etc/hosts inside the test namespace, made by cmake/testnet.cmake from
# tests/testnet.txt: edit the table, not this file. Test names live under
# .test and map only to loopback or to the ranges scripts/in-netns.sh puts on
# lo (named here, for it to read) for paths that refuse loopback.
# c-ares 1.34 (Debian 13) joins lines that share an address into one entry,
# where c-ares 1.18 takes exactly the lines that name a name: names that
# share an address must therefore share all their addresses, in the same
# order, to resolve alike under both (the generator checks it).
${lo_lines}127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
${body}")

  if(NOT header STREQUAL "")
    _testnet_write("${header}" "\
// The test network's blocks and names, made by cmake/testnet.cmake from
// tests/testnet.txt: edit the table, not this file. A test takes the
// addresses it serves on and scans from its family's block
// (testnet::kProbe.At(3) is \"127.30.0.3\") and the names from their
// constants, so the table says in one place which test owns what.
#pragma once

#include <string>

#include \"support/testnet_block.h\"

namespace virelle::testnet {
${constants}
}  // namespace virelle::testnet
")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT TESTNET_TABLE OR NOT TESTNET_HOSTS)
    message(FATAL_ERROR "usage: cmake -DTESTNET_TABLE=tests/testnet.txt -DTESTNET_HOSTS=OUT [-DTESTNET_HEADER=OUT.h] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(NOT DEFINED TESTNET_HEADER)
    set(TESTNET_HEADER "")
  endif()
  virelle_testnet_generate("${TESTNET_TABLE}" "${TESTNET_HOSTS}" "${TESTNET_HEADER}")
endif()
