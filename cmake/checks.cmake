# Checked builds: sanitizers over the whole build, and the fuzz targets.
#   -DTERMGATE_SANITIZE=address,undefined,float-cast-overflow   (GCC or clang)
#   -DTERMGATE_SANITIZE=thread
#   -DTERMGATE_FUZZ=ON   (clang only; instruments everything for libFuzzer)
set(TERMGATE_SANITIZE "" CACHE STRING "Sanitizers for every target (-fsanitize= list)")
option(TERMGATE_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

if(TERMGATE_SANITIZE)
  # Any report ends the process, so a test or a fuzz run fails on it.
  add_compile_options(-fsanitize=${TERMGATE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TERMGATE_SANITIZE})
endif()

# GCC warns that the thread sanitizer does not model the fences in Asio's
# handler calls; a missed fence can only add a false report, never hide one.
if(TERMGATE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()

if(TERMGATE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TERMGATE_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The database layer reaches SQLite's own handle through SOCI's backend
# class; Debian's SOCI is built without the sanitizers, so the dynamic-type
# check of that downcast has no type information to link against. The check
# stays on everywhere else.
if(TERMGATE_SANITIZE MATCHES "undefined|vptr")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/host/store/db.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
endif()
