# A list of test files, one path per line relative to the source folder
# ('#' starts a comment). Every entry must name an existing file: a test
# file that moved or was renamed fails the configuration instead of
# dropping out of the checked build unseen.
#
# As a script it checks a list alone (CI's test of the list):
#   cmake -DTEST_LIST=tests/tsan_tests.txt -DSOURCE_DIR=. -P cmake/test_list.cmake

function(termgate_read_test_list list_file source_dir out_var)
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "test list ${list_file} does not exist")
  endif()
  file(STRINGS "${list_file}" lines)
  set(files "")
  set(missing "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(EXISTS "${source_dir}/${line}" AND NOT IS_DIRECTORY "${source_dir}/${line}")
      list(APPEND files "${source_dir}/${line}")
    else()
      list(APPEND missing "${line}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR "test list ${list_file}: these entries match no file: ${missing_text}")
  endif()
  if(NOT files)
    message(FATAL_ERROR "test list ${list_file} names no test file")
  endif()
  list(REMOVE_DUPLICATES files)
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TEST_LIST)
  termgate_read_test_list("${TEST_LIST}" "${SOURCE_DIR}" checked)
  list(LENGTH checked count)
  message(STATUS "test list ${TEST_LIST}: ${count} test files")
endif()
