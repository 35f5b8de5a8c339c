# CTest tests of a GoogleTest executable: one test named after the executable runs all its suites
# in one process, except the suites that run the meridex program end to end (KSV_END_TO_END_SUITES),
# which are one test each, named after the suite and labelled "end-to-end".
#
# A test process costs more than most tests do: the loader binds some three hundred libraries and,
# in the sanitizer builds, the runtime maps its shadow memory and checks for leaks at exit, a second
# or more each time under AddressSanitizer and several when the machine is busy. One process per
# test also made each suite's shared inputs (SetUpTestSuite) again for every test. The end-to-end
# suites are the long ones; on their own they spread over the cores, and CI runs them in the plain
# build (see .ci/run). Under ThreadSanitizer, which slows the threaded suites most, every suite is a
# test of its own, so that the long ones run beside each other. The executables are listed after
# each build, as gtest_discover_tests does.
#
#   ksv_gtest_suites(<target> [PROPERTIES name value ...])
#
# Run as a script (cmake -P) it writes the list: -DEXECUTABLE= -DOUTPUT= -DTARGET= -DWORKDIR=
# -DPROPS_FILE= (the properties as CMake arguments) -DEND_TO_END= (suite names, split at commas)
# -DPER_SUITE=ON|OFF.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${rc}):\n${listing}\n${err}")
  endif()
  file(READ "${PROPS_FILE}" props)
  string(REPLACE "\n" " " props "${props}")
  string(REPLACE "," ";" end_to_end "${END_TO_END}")
  # Suite lines start in the first column and end in "." (a typed suite adds "  # TypeParam = ...");
  # test lines are indented. Matched over the whole listing: parameter texts may hold brackets or
  # semicolons, which would upset a split into lines.
  string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listing}")
  set(content "")
  set(own_suites 0)
  set(exclude "")
  foreach(suite IN LISTS suites)
    string(STRIP "${suite}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    # An instantiated suite ("Cases/PhotoJobFailure") is named in the list without its prefix.
    string(REGEX REPLACE "^.*/" "" bare "${suite}")
    list(FIND end_to_end "${bare}" found)
    if(found GREATER -1 OR PER_SUITE)
      set(labels "")
      if(found GREATER -1)
        set(labels "LABELS end-to-end")
      endif()
      string(APPEND content
             "add_test([==[${suite}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
             "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" "
             "${labels} ${props})\n")
      string(APPEND exclude ":${suite}.*")
    else()
      math(EXPR own_suites "${own_suites} + 1")
    endif()
  endforeach()
  if(own_suites GREATER 0)
    string(APPEND content
           "add_test([==[${TARGET}]==] \"${EXECUTABLE}\" [==[--gtest_filter=*${exclude}]==])\n"
           "set_tests_properties([==[${TARGET}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" ${props})\n")
    string(REPLACE "--gtest_filter=*:" "--gtest_filter=*-" content "${content}")
  endif()
  file(WRITE "${OUTPUT}.tmp" "${content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(KSV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ksv_gtest_suites target)
  cmake_parse_arguments(G "" "" "PROPERTIES" ${ARGN})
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
  string(REPLACE ";" "," end_to_end "${KSV_END_TO_END_SUITES}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DOUTPUT=${base}_list.cmake
            -DTARGET=${target} -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DPROPS_FILE=${base}_props.txt
            -DEND_TO_END=${end_to_end} -DPER_SUITE=${MERIDEX_TSAN} -P ${KSV_GTEST_SUITES_SCRIPT}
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
