# Two ways a checked build takes only some test files.
#
# A list of test files, one path per line relative to the source folder
# ('#' starts a comment). Every entry must name an existing file: a test
# file that moved or was renamed fails the configuration instead of
# dropping out of the checked build unseen.
#
# The scan for the test files that start the HTTP server, threads or a
# second database connection (the ThreadSanitizer build's): every test file
# that includes, itself or through the tests' own headers it includes, one
# of the headers below. So a new test file that starts the server through
# any fixture is taken without being named anywhere.
#
# As a script it checks a list, or runs the scan and prints what it took
# (CI's tests of both):
#   cmake -DTEST_LIST=tests/support/lists/missing_entry.txt -DSOURCE_DIR=. -P cmake/test_list.cmake
#   cmake -DSCAN_TESTS=tests -DSOURCE_DIR=. [-DEXPECT=a_test.cpp,b_test.cpp] -P cmake/test_list.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Includes that mark a test file as starting the server, threads or a
# second database connection.
set(TERMGATE_THREADED_MARKERS
    support/server_fixture.h    # the real server, on worker threads; the test's own connection beside it
    support/termgate_process.h  # the termgate binary, and a thread reading its output
    host/net/server.h           # a server of the test's own
    thread future)              # threads of the test's own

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

# The test files (*.cpp) below `tests_dir` that reach a marker, as full
# paths, sorted. A quoted include is looked for beside the including file,
# then from `tests_dir`; what is found there is followed, so a fixture that
# includes the server fixture marks every test file that includes it. The
# folder support/lists (the scan's own test cases) is left out.
function(termgate_scan_threaded_tests tests_dir out_var)
  get_filename_component(tests_dir "${tests_dir}" ABSOLUTE)
  file(GLOB_RECURSE files RELATIVE "${tests_dir}" "${tests_dir}/*.cpp" "${tests_dir}/*.h")
  list(FILTER files EXCLUDE REGEX "^support/lists/")
  set(marked "")
  foreach(f IN LISTS files)
    set(includes_${f} "")
    file(STRINGS "${tests_dir}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(dir "${f}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" ignored "${line}")
      set(name "${CMAKE_MATCH_1}")
      if(name IN_LIST TERMGATE_THREADED_MARKERS)
        list(APPEND marked "${f}")
      endif()
      if(dir AND EXISTS "${tests_dir}/${dir}/${name}")
        list(APPEND includes_${f} "${dir}/${name}")
      elseif(EXISTS "${tests_dir}/${name}")
        list(APPEND includes_${f} "${name}")
      endif()
    endforeach()
  endforeach()
  # What includes a marked file is marked, until nothing changes.
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(f IN LISTS files)
      if(f IN_LIST marked)
        continue()
      endif()
      foreach(included IN LISTS includes_${f})
        if(included IN_LIST marked)
          list(APPEND marked "${f}")
          set(changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(selected "")
  foreach(f IN LISTS marked)
    if(f MATCHES "\\.cpp$")
      list(APPEND selected "${tests_dir}/${f}")
    endif()
  endforeach()
  if(NOT selected)
    message(FATAL_ERROR "the scan of ${tests_dir} selects no test file: does the list of markers in "
                        "cmake/test_list.cmake still name the headers that start the server?")
  endif()
  list(REMOVE_DUPLICATES selected)
  list(SORT selected)
  set(${out_var} "${selected}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TEST_LIST)
  termgate_read_test_list("${TEST_LIST}" "${SOURCE_DIR}" checked)
  list(LENGTH checked count)
  message(STATUS "test list ${TEST_LIST}: ${count} test files")
endif()

if(CMAKE_SCRIPT_MODE_FILE AND SCAN_TESTS)
  get_filename_component(scanned "${SOURCE_DIR}/${SCAN_TESTS}" ABSOLUTE)
  termgate_scan_threaded_tests("${scanned}" selected)
  set(names "")
  foreach(f IN LISTS selected)
    file(RELATIVE_PATH name "${scanned}" "${f}")
    list(APPEND names "${name}")
    message(STATUS "  ${SCAN_TESTS}/${name}")
  endforeach()
  list(LENGTH names count)
  message(STATUS "scan of ${SCAN_TESTS}: ${count} test files")
  # What the scan must take, in all (EXPECT) or at least (EXPECT_AT_LEAST),
  # as comma-separated paths below SCAN_TESTS.
  string(REPLACE "," ";" EXPECT "${EXPECT}")
  string(REPLACE "," ";" EXPECT_AT_LEAST "${EXPECT_AT_LEAST}")
  if(EXPECT AND NOT names STREQUAL EXPECT)
    message(FATAL_ERROR "scan of ${SCAN_TESTS}: took '${names}', expected '${EXPECT}'")
  endif()
  foreach(name IN LISTS EXPECT_AT_LEAST)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "scan of ${SCAN_TESTS}: ${name} not taken")
    endif()
  endforeach()
endif()
