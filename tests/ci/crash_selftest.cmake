# Runs CTest over a test file naming the child the way the discovered entries
# of every package name their binary (the binary with one test's filter), and
# checks the verdicts: a pass as it is, a failure when it crashes at exit.
foreach(v CTEST CHILD WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "crash_selftest: ${v} is not set")
  endif()
endforeach()

function(run_child crash want_rc_zero)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  set(env "")
  if(crash)
    set(env "QV_CRASH_AFTER_LAST_TEST=1")
  endif()
  file(WRITE "${WORK}/CTestTestfile.cmake"
    "add_test([=[CrashAfterLastTest.Passes]=] [==[${CHILD}]==] [==[--gtest_filter=CrashAfterLastTest.Passes]==])\n"
    "set_tests_properties([=[CrashAfterLastTest.Passes]=] PROPERTIES ENVIRONMENT [==[${env}]==] TIMEOUT 60)\n")
  execute_process(COMMAND "${CTEST}" --test-dir "${WORK}" --output-on-failure --no-tests=error
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want_rc_zero)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "100% tests passed")
      message(FATAL_ERROR "the child's entry did not pass (ctest ${rc}):\n${out}${err}")
    endif()
  else()
    if(rc EQUAL 0 OR NOT out MATCHES "1 tests failed out of 1")
      message(FATAL_ERROR "a crash after the last test left the entry green (ctest ${rc}):\n${out}${err}")
    endif()
    if(NOT out MATCHES "\\[  PASSED  \\] 1 test")
      message(FATAL_ERROR "the child did not pass its test before the crash:\n${out}${err}")
    endif()
    message(STATUS "a crash after the last test failed the entry as it must:\n${out}")
  endif()
endfunction()

run_child(FALSE TRUE)
run_child(TRUE FALSE)
