# Every CTest test's time-out, by test executable (its library): the executable's in-process suites
# together under AddressSanitizer, or its slowest end-to-end suite in the plain build, on a 2-core
# machine, with room for a busy one. A test that runs out is named in ctest's output ("***Timeout"),
# and GoogleTest's output above it ends in the "[ RUN ]" line of the test that ran long.
# ThreadSanitizer runs the threaded suites several times slower. The sanitizer builds run the whole
# jobs of the end-to-end tests several times slower, gcc's most: there each end-to-end test is a
# CTest test of its own (cmake/GTestSuites.cmake), with three times its executable's time-out.
# DisplayPlatforms, one test of some sixty jobs, took a quarter of an hour under gcc's sanitizers
# on four cores beside other work.
set(KSV_TEST_TIMEOUT_DEFAULT 600)
set(KSV_TEST_TIMEOUT_ksv_video_export 900)
set(KSV_TEST_TIMEOUT_ksv_capture 600)
set(KSV_TEST_TIMEOUT_meldkit 600)
# Every test program fixes the calibration's seed (see the file).
set(KSV_FIXED_CALIBRATION_SEED_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../tools/testsupport/fixed_calibration_seed.cpp)
# A test program of the address and fuzz builds is compiled without the sanitizers' instrumentation
# and still linked with their runtime: the code under test, in the libraries, keeps its checks, and
# every heap block its redzones. Instrumenting the tests' own code nearly doubled its compile time,
# which is more than half of the build. KSV_ASAN_BUILD tells a test that the programs it runs are
# instrumented. (The thread build keeps the tests instrumented: its checker must see every access
# to shared memory.)
function(ksv_test_program target)
  if(MERIDEX_SANITIZE OR MERIDEX_FUZZ)
    get_target_property(opts ${target} COMPILE_OPTIONS)
    list(FILTER opts EXCLUDE REGEX "^-fsanitize")
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
    target_compile_definitions(${target} PRIVATE KSV_ASAN_BUILD=1)
  endif()
endfunction()

function(ksv_test_timeout suite out)
  set(t ${KSV_TEST_TIMEOUT_DEFAULT})
  if(DEFINED KSV_TEST_TIMEOUT_${suite})
    set(t ${KSV_TEST_TIMEOUT_${suite}})
  endif()
  if(MERIDEX_TSAN)
    math(EXPR t "${t} * 2")
  endif()
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# One static library per subsystem. Sources are the .cpp/.c files directly in the listed folders
# (not their tests/ or bench/ subfolders), so adding a unit needs no CMake edit. The library's
# GoogleTest files are <folder>/tests/*.cpp of every listed folder, built into one executable
# <name>_tests, except the files named in END_TO_END_TESTS (they run the meridex program): those
# are <name>_e2e_tests, built only with MERIDEX_BUILD_END_TO_END_TESTS, and each of its suites is
# a CTest test labelled "end-to-end" (cmake/GTestSuites.cmake). Benchmarks are
# <folder>/bench/*.cpp, one executable <name>_bench. Each
# <folder>/fuzz/<target>_fuzz.cpp is a libFuzzer target <target>_fuzz (MERIDEX_FUZZ builds only),
# seeded from the files in <folder>/fuzz/corpus/<target>_fuzz/.
# Libraries that share a folder list their files in SOURCES instead: the folders are then not
# searched for sources (their tests, benchmarks and fuzz targets still are, so only one of the
# libraries names the folder in DIRS; the others reach its headers through INCLUDE_DIRS).
#
#   ksv_subsystem(NAME ksv_geometry DIRS a b SOURCES ... PUBLIC_DEPS ... PRIVATE_DEPS ...
#                 INCLUDE_DIRS ... TEST_DEPS ... END_TO_END_TESTS file.cpp ...
#                 [TEST_TIMEOUT seconds, instead of the table's])
function(ksv_subsystem)
  cmake_parse_arguments(S "" "NAME;TEST_TIMEOUT" "DIRS;SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS;TEST_DEPS;EXTRA_SOURCES;END_TO_END_TESTS" ${ARGN})
  set(srcs ${S_SOURCES} ${S_EXTRA_SOURCES})
  set(tests)
  set(e2e_tests)
  set(benches)
  set(fuzzers)
  foreach(d ${S_DIRS})
    file(GLOB f CONFIGURE_DEPENDS ${d}/fuzz/*_fuzz.cpp)
    list(APPEND fuzzers ${f})
    if(NOT S_SOURCES)
      file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c ${d}/*.cc)
      list(APPEND srcs ${s})
    endif()
    file(GLOB t CONFIGURE_DEPENDS ${d}/tests/*.cpp)
    foreach(f ${t})
      get_filename_component(fname ${f} NAME)
      if(fname IN_LIST S_END_TO_END_TESTS)
        list(APPEND e2e_tests ${f})
      else()
        list(APPEND tests ${f})
      endif()
    endforeach()
    file(GLOB b CONFIGURE_DEPENDS ${d}/bench/*.cpp)
    list(APPEND benches ${b})
  endforeach()
  if(NOT srcs)
    add_library(${S_NAME} INTERFACE)
    target_include_directories(${S_NAME} INTERFACE ${S_DIRS} ${S_INCLUDE_DIRS})
    target_link_libraries(${S_NAME} INTERFACE ${S_PUBLIC_DEPS})
  else()
    add_library(${S_NAME} STATIC ${srcs})
    target_include_directories(${S_NAME} PUBLIC ${S_DIRS} ${S_INCLUDE_DIRS})
    target_link_libraries(${S_NAME} PUBLIC ${S_PUBLIC_DEPS} PRIVATE ${S_PRIVATE_DEPS})
  endif()
  if(MERIDEX_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      get_filename_component(fdir ${f} DIRECTORY)
      ksv_fuzzer(NAME ${fname} SOURCES ${f} DEPS ${S_NAME} ${S_TEST_DEPS} CORPUS ${fdir}/corpus/${fname})
    endforeach()
  endif()
  if(MERIDEX_BUILD_TESTS)
    ksv_test_timeout(${S_NAME} timeout)
    if(S_TEST_TIMEOUT)
      set(timeout ${S_TEST_TIMEOUT})
    endif()
    set(env)
    if(MERIDEX_SANITIZE)
      set(env ENVIRONMENT "LSAN_OPTIONS=${KSV_LSAN_OPTIONS}" ${KSV_NO_GLIB_SLICES})
    endif()
    set(kinds)
    if(tests)
      list(APPEND kinds tests)
    endif()
    if(e2e_tests AND MERIDEX_BUILD_END_TO_END_TESTS)
      list(APPEND kinds e2e_tests)
    endif()
    foreach(kind ${kinds})
      set(exe ${S_NAME}_${kind})
      add_executable(${exe} ${${kind}} ${KSV_FIXED_CALIBRATION_SEED_SOURCE})
      ksv_test_program(${exe})
      target_link_libraries(${exe} PRIVATE ${S_NAME} ${S_TEST_DEPS} ksv_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      set(mode)
      set(t ${timeout})
      if("${kind}" STREQUAL "e2e_tests")
        set(mode END_TO_END)
        if(MERIDEX_SANITIZE)
          math(EXPR t "${t} * 3")
        endif()
      endif()
      ksv_gtest_suites(${exe} ${mode} PROPERTIES TIMEOUT ${t} ${env})
    endforeach()
  endif()
  if(MERIDEX_BUILD_BENCH AND benches)
    add_executable(${S_NAME}_bench ${benches})
    add_dependencies(ksv_benchmarks ${S_NAME}_bench)
    target_link_libraries(${S_NAME}_bench PRIVATE ${S_NAME} ${S_TEST_DEPS} ksv_testsupport benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  endif()
endfunction()

# A libFuzzer executable. Its seed folder is listed in fuzz_targets.txt in the build folder, which
# scripts/fuzz.sh reads: "<name> <executable> <seed folder>" per line.
function(ksv_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT MERIDEX_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} ksv_testsupport Threads::Threads)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(ksv_fuzzers ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY KSV_FUZZ_TARGETS "${F_NAME} $<TARGET_FILE:${F_NAME}> ${F_CORPUS}")
endfunction()

# Fails configuration when the project's own libraries link in a circle. CMake accepts a cycle of
# static libraries and the linker resolves it by repeating them, so nothing else would notice a
# layer that starts to call the one above it. Called once, after every folder has been added.
function(ksv_check_acyclic_libraries)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(libs)
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "_LIBRARY$")
        list(APPEND libs ${t})
      endif()
    endforeach()
  endwhile()

  # Each library's direct uses among the project's libraries, link-only and conditional entries
  # included.
  foreach(t ${libs})
    get_target_property(type ${t} TYPE)
    set(entries)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(l ${t} LINK_LIBRARIES)
      if(l)
        list(APPEND entries ${l})
      endif()
    endif()
    get_target_property(l ${t} INTERFACE_LINK_LIBRARIES)
    if(l)
      list(APPEND entries ${l})
    endif()
    set(uses_${t})
    foreach(e ${entries})
      string(REGEX REPLACE "\\$<[A-Z_]+:([^>]*)>" "\\1" e "${e}")
      if(NOT e STREQUAL t AND e IN_LIST libs)
        list(APPEND uses_${t} ${e})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES uses_${t})
  endforeach()

  # Peel off the libraries that use nothing still left; whatever cannot be peeled lies on a cycle
  # or above one.
  set(left ${libs})
  set(progress TRUE)
  while(left AND progress)
    set(progress FALSE)
    foreach(t ${left})
      set(blocked FALSE)
      foreach(u ${uses_${t}})
        if(u IN_LIST left)
          set(blocked TRUE)
          break()
        endif()
      endforeach()
      if(NOT blocked)
        list(REMOVE_ITEM left ${t})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  if(NOT left)
    return()
  endif()

  # Walk uses among the remaining libraries until one repeats: that stretch is a cycle.
  list(GET left 0 t)
  set(path)
  while(NOT t IN_LIST path)
    list(APPEND path ${t})
    foreach(u ${uses_${t}})
      if(u IN_LIST left)
        set(t ${u})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path ${t} start)
  list(SUBLIST path ${start} -1 cycle)
  list(APPEND cycle ${t})
  list(JOIN cycle " -> " cycle_text)
  message(FATAL_ERROR "The libraries link in a circle: ${cycle_text}. A library may not use one "
                      "that uses it; move the shared part into a library below both.")
endfunction()
