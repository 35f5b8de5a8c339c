# One CTest test per GoogleTest suite: "<suite>" runs "<executable> --gtest_filter=<suite>.*".
#
# A test process costs more than most tests do: the loader binds some three hundred libraries and,
# in the sanitizer builds, the runtime maps its shadow memory and checks for leaks at exit, about a
# second each time under AddressSanitizer. A suite also makes its shared inputs once
# (SetUpTestSuite), which one process per test repeated for every test. So a suite runs in one
# process, and the suites run in parallel. The suites are listed after each build of the
# executable, as gtest_discover_tests does for single tests.
#
#   ksv_gtest_suites(<target> [WORKING_DIRECTORY dir] [PROPERTIES name value ...])
#
# Run as a script (cmake -P) it writes the list: -DEXECUTABLE= -DOUTPUT= -DTARGET= -DWORKDIR=
# -DPROPS_FILE= (the properties, one per line).

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${rc}):\n${listing}\n${err}")
  endif()
  file(READ "${PROPS_FILE}" props)
  string(REPLACE "\n" " " props "${props}")
  # Suite lines start in the first column and end in "." (a typed suite adds "  # TypeParam = ...");
  # test lines are indented. Matched over the whole listing: parameter texts may hold brackets or
  # semicolons, which would upset a split into lines.
  string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listing}")
  set(content "")
  foreach(suite IN LISTS suites)
    string(STRIP "${suite}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    string(APPEND content
           "add_test([==[${suite}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" ${props})\n")
  endforeach()
  file(WRITE "${OUTPUT}.tmp" "${content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(KSV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ksv_gtest_suites target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY" "PROPERTIES" ${ARGN})
  if(NOT G_WORKING_DIRECTORY)
    set(G_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  # Each property as CMake code ("NAME [==[value]==]"), so values may hold spaces and semicolons.
  set(props "")
  list(LENGTH G_PROPERTIES n)
  set(i 0)
  while(i LESS n)
    list(GET G_PROPERTIES ${i} name)
    math(EXPR i "${i} + 1")
    list(GET G_PROPERTIES ${i} value)
    math(EXPR i "${i} + 1")
    string(APPEND props "${name} [==[${value}]==]\n")
  endwhile()
  file(WRITE ${base}_props.txt "${props}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DOUTPUT=${base}_list.cmake
            -DWORKDIR=${G_WORKING_DIRECTORY} -DPROPS_FILE=${base}_props.txt -P ${KSV_GTEST_SUITES_SCRIPT}
    VERBATIM)
  # An executable that is not built (yet) shows as one failing test instead of as no tests.
  file(WRITE ${base}_include.cmake
       "if(EXISTS [==[${base}_list.cmake]==])\n"
       "  include([==[${base}_list.cmake]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
