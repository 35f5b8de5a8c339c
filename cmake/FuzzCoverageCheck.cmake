# Run as a script (cmake -P): runs a libFuzzer target once over its seeds and fails unless every
# function of REACHED has coverage hooks and was reached, and no function of UNHOOKED has hooks.
# It keeps cmake/coverage-ignore.txt to the pixel loops: an entry that grows over a check the
# target feeds with outside input fails the first list, one that stops covering a pixel loop the
# second.
#   -DFUZZER=<executable> -DSEEDS=<folder> -DREACHED=<name;...> -DUNHOOKED=<name;...>
# Names are demangled and end before the argument list ("ns::Class::method").
execute_process(COMMAND "${FUZZER}" -runs=0 -print_coverage=1 "${SEEDS}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed over its seeds (${rc}):\n${out}")
endif()
set(faults "")
foreach(name IN LISTS REACHED)
  string(REGEX MATCH "\nCOVERED_FUNC: [^\n]* ${name}\\(" hit "${out}")
  if(NOT hit)
    string(APPEND faults "  ${name}: not reached with coverage hooks\n")
  endif()
endforeach()
foreach(name IN LISTS UNHOOKED)
  string(REGEX MATCH "COVERED_FUNC: [^\n]* ${name}\\(" hit "${out}")
  if(hit)
    string(APPEND faults "  ${name}: has coverage hooks\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "Coverage hooks of ${FUZZER} against cmake/coverage-ignore.txt:\n${faults}")
endif()
