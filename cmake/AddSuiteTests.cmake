# Run after a GoogleTest binary is linked: writes one ctest test per suite of
# that binary ("Suite.*", run with --gtest_filter), so each suite pays the
# sanitized program's start once instead of once per test.
# -D BINARY=... -D OUT=... -D LABELS=a,b -D TIMEOUT=seconds
# Optional: -D EACH=ON: one ctest test per test ("Suite.Test") instead, each
# with its own bound (end-to-end tests, whose run times vary widely);
# -D WRAPPER=cmd|arg|...: the command the binary runs under;
# -D SERIAL=regex: the tests whose names match run with no other test beside.
string(REPLACE "," ";" LABELS "${LABELS}")
string(REPLACE "|" ";" WRAPPER "${WRAPPER}")
set(wrapper "")
foreach(word IN LISTS WRAPPER)
  string(APPEND wrapper "[==[${word}]==] ")
endforeach()
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, before an
  # optional "  # TypeParam = ..." comment; test lines are indented.
  set(name "")
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT EACH)
      set(name "${suite}.*")
    endif()
  elseif(EACH AND suite AND line MATCHES "^  ([^ #]+)")
    set(name "${suite}.${CMAKE_MATCH_1}")
  endif()
  if(name)
    string(APPEND script
      "add_test([==[${name}]==] ${wrapper}[==[${BINARY}]==] [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT ${TIMEOUT})\n")
    if(SERIAL AND name MATCHES "${SERIAL}")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES RUN_SERIAL TRUE)\n")
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
