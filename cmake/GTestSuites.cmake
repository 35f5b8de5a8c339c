# CTest tests of a GoogleTest executable: one test, named after the executable, runs all its suites
# in one process; the suites of an END_TO_END executable (whole jobs of the meridex program) are one
# test each, named after the suite and labelled "end-to-end", and in the sanitizer builds its tests
# are, named "<suite>.<test>".
#
# A test process costs more than most tests do: the loader binds some three hundred libraries and,
# in the sanitizer builds, the runtime maps its shadow memory and checks for leaks at exit, a second
# or more each time under AddressSanitizer and several when the machine is busy. One process per
# test also made each suite's shared inputs (SetUpTestSuite) again for every test. The end-to-end
# suites are the long ones: on their own they spread over the cores. Under AddressSanitizer they
# take several times longer, some a quarter of an hour on a busy machine, and a test of theirs runs
# jobs that cost far more than one more start of the test program: there each of their tests is a
# CTest test, whose time-out catches a hang of that test instead of racing the time of a whole
# suite, and which spreads over the cores on its own. Under ThreadSanitizer, which slows the
# threaded suites most, every suite is a test of its own, so that the long ones run side by side.
# The executables are listed after each build, as gtest_discover_tests does.
#
#   ksv_gtest_suites(<target> [END_TO_END] [PROPERTIES name value ...])
#
# Run as a script (cmake -P) it writes the list: -DEXECUTABLE= -DOUTPUT= -DTARGET= -DWORKDIR=
# -DPROPS_FILE= (the properties as CMake arguments) -DEND_TO_END=ON|OFF -DPER_SUITE=ON|OFF
# -DPER_TEST=ON|OFF.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${rc}):\n${listing}\n${err}")
  endif()
  file(READ "${PROPS_FILE}" props)
  string(REPLACE "\n" " " props "${props}")
  if(END_TO_END)
    set(props "LABELS end-to-end ${props}")
  endif()
  set(content "")
  if(PER_TEST)
    # Suite lines start in the first column and end in "."; test lines are indented by two spaces,
    # and a parameterised test's line goes on with "  # GetParam() = ...". Matched over the whole
    # listing, as the suites are below; each test belongs to the suite line above it.
    string(REGEX MATCHALL "(^|\n)([A-Za-z_][A-Za-z0-9_/]*\\.|  [A-Za-z_][A-Za-z0-9_/]*)" entries "${listing}")
    set(suite "")
    foreach(entry IN LISTS entries)
      string(STRIP "${entry}" entry)
      if(entry MATCHES "\\.$")
        string(REGEX REPLACE "\\.$" "" suite "${entry}")
        continue()
      endif()
      if(suite STREQUAL "")
        file(REMOVE "${OUTPUT}")
        message(FATAL_ERROR "Listing the tests of ${EXECUTABLE}: test ${entry} before any suite:\n${listing}")
      endif()
      set(name "${suite}.${entry}")
      string(APPEND content
             "add_test([==[${name}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${name}]==])\n"
             "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" ${props})\n")
    endforeach()
  elseif(END_TO_END OR PER_SUITE)
    # Suite lines start in the first column and end in "." (a typed suite adds "  # TypeParam = ");
    # test lines are indented. Matched over the whole listing: parameter texts may hold brackets or
    # semicolons, which would upset a split into lines.
    string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listing}")
    foreach(suite IN LISTS suites)
      string(STRIP "${suite}" suite)
      string(REGEX REPLACE "\\.$" "" suite "${suite}")
      string(APPEND content
             "add_test([==[${suite}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
             "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" ${props})\n")
    endforeach()
  else()
    string(APPEND content
           "add_test([==[${TARGET}]==] \"${EXECUTABLE}\")\n"
           "set_tests_properties([==[${TARGET}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\" ${props})\n")
  endif()
  file(WRITE "${OUTPUT}.tmp" "${content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(KSV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ksv_gtest_suites target)
  cmake_parse_arguments(G "END_TO_END" "" "PROPERTIES" ${ARGN})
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
  set(per_suite OFF)
  if(MERIDEX_TSAN)
    set(per_suite ON)
  endif()
  set(end_to_end OFF)
  set(per_test OFF)
  if(G_END_TO_END)
    set(end_to_end ON)
    if(MERIDEX_SANITIZE)
      set(per_test ON)
    endif()
  endif()
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DOUTPUT=${base}_list.cmake
            -DTARGET=${target} -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DPROPS_FILE=${base}_props.txt
            -DEND_TO_END=${end_to_end} -DPER_SUITE=${per_suite} -DPER_TEST=${per_test}
            -P ${KSV_GTEST_SUITES_SCRIPT}
    VERBATIM)
  # An executable that is not built (yet) shows as one failing test instead of as no tests. It
  # carries the end-to-end label of the suites it stands for, so that a run of that label alone
  # fails too instead of selecting nothing.
  set(placeholder_label "")
  if(G_END_TO_END)
    set(placeholder_label
        "  set_tests_properties([==[${target}_NOT_BUILT]==] PROPERTIES LABELS end-to-end)\n")
  endif()
  file(WRITE ${base}_include.cmake
       "if(EXISTS [==[${base}_list.cmake]==])\n"
       "  include([==[${base}_list.cmake]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "${placeholder_label}"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
