# Runs PROGRAM under ThreadSanitizer with the SUPPRESSIONS file and passes only when the race is
# reported with both of its writes (the functions named in EXPECT, separated by ",") and the
# program got to its end (it printed DONE).
# cmake -DPROGRAM=... -DSUPPRESSIONS=... -DEXPECT=a,b -DDONE=text -P ExpectRaceReport.cmake
set(ENV{TSAN_OPTIONS} "suppressions=${SUPPRESSIONS}:exitcode=66:halt_on_error=0")
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 120)
set(all "${out}${err}")
if(NOT status EQUAL 66)
  message(FATAL_ERROR "Expected ThreadSanitizer's report (exit status 66), got '${status}':\n${all}")
endif()
string(FIND "${all}" "WARNING: ThreadSanitizer: data race" at)
if(at EQUAL -1)
  message(FATAL_ERROR "No data race was reported:\n${all}")
endif()
string(REPLACE "," ";" functions "${EXPECT}")
foreach(function IN LISTS functions)
  string(FIND "${all}" "${function}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The report does not name ${function}:\n${all}")
  endif()
endforeach()
string(FIND "${all}" "${DONE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The program did not get to its end ('${DONE}'):\n${all}")
endif()
message(STATUS "Reported:\n${all}")
