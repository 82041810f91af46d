# The test network's generator (cmake/testnet.cmake) refuses each kind of
# broken table, and writes a good one's hosts file as the resolvers need it.
#   cmake -DGENERATOR=cmake/testnet.cmake -DWORK=DIR -P tests/testnet_check.cmake
cmake_minimum_required(VERSION 3.20)
# A directory of this run's own, so that two runs of one build's tests at
# once do not write each other's tables.
string(RANDOM LENGTH 12 run)
set(WORK "${WORK}/${run}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failures 0)

set(good "lo 198.18.0.1/24
block Alpha 127.1.0.0/16 a family
# the family's names
name One one.test 127.1.0.1 ::1
name Two two.test 127.1.0.1 ::1
name Far far.test 10.0.0.1
block AlphaOff 198.18.0.0/29 the same family off loopback
name Off off.test 198.18.0.1
")
set(beta "
block Beta 127.2.0.0/16 another family
")

# Runs the generator on TABLE; fails the check unless it fails with an error
# matching WANT (or succeeds, when WANT is empty).
function(check what table want)
  file(WRITE "${WORK}/table.txt" "${table}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTESTNET_TABLE=${WORK}/table.txt -DTESTNET_HOSTS=${WORK}/hosts
                          -DTESTNET_HEADER=${WORK}/testnet.h -P ${GENERATOR}
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(want STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${what}: refused: ${err}")
    endif()
  elseif(status EQUAL 0 OR NOT err MATCHES "${want}")
    message(SEND_ERROR "${what}: wanted an error matching '${want}', got status ${status}: ${err}")
  endif()
endfunction()

check("a good table" "${good}${beta}" "")
file(READ "${WORK}/hosts" hosts)
foreach(line "# on lo: 198.18.0.1/24\n" "127.1.0.1\tone.test two.test\n::1\tone.test two.test\n"
             "10.0.0.1\tfar.test\n" "# the family's names\n" "# Beta: 127.2.0.0/16, another family\n")
  string(FIND "${hosts}" "${line}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the hosts file lacks '${line}':\n${hosts}")
  endif()
endforeach()
file(READ "${WORK}/testnet.h" header)
foreach(line "inline constexpr Block kAlpha{0x7f010000u, 16};"
             "inline const std::string kOne = \"one.test\";  // 127.1.0.1 ::1")
  string(FIND "${header}" "${line}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the header lacks '${line}':\n${header}")
  endif()
endforeach()

check("overlapping blocks" "${good}${beta}block Gamma 127.2.3.0/24 inside Beta\n" "Gamma 127.2.3.0/24 overlaps Beta")
check("a name into another family's block" "${good}${beta}name Stray stray.test 127.1.0.9\n"
      "stray.test leads to 127.1.0.9, in Alpha's block")
check("names sharing only some addresses" "${good}name Half half.test 127.1.0.2 127.1.0.1\n${beta}"
      "share 127.1.0.1 but not all their addresses")
check("the same addresses in another order" "${good}name Turned turned.test ::1 127.1.0.1\n${beta}"
      "but not all their addresses")
check("a block off loopback not on lo" "${good}${beta}block Out 198.19.0.0/24 off lo\n"
      "neither loopback nor inside a lo line")
check("a block not starting its network" "${good}${beta}block Odd 127.3.0.1/24 odd\n" "does not start its network")
check("a block without a note" "${good}${beta}block Mute 127.3.0.0/24\n" "needs a note")
check("a name twice" "${good}${beta}name Again one.test 127.2.0.9\n" "one.test is in the table twice")
check("a constant twice" "${good}${beta}name One again.test 127.2.0.9\n" "One is in the table twice")

file(REMOVE_RECURSE "${WORK}")
