# Helpers shared by the project's CMake files.

# welmo_library(NAME DIR [LINK ...]): a static library from every source under DIR.
function(welmo_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.h ${dir}/*.ui ${dir}/*.qrc)
  # Windows-only bindings are compiled only on Windows.
  # and the MPRIS overlay only where there is a session bus.
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "/mpris/")
  else()
    list(FILTER _srcs EXCLUDE REGEX "/windows/")
  endif()
  list(FILTER _srcs INCLUDE REGEX "\\.(cpp|h|ui|qrc)$")
  set(_compiled ${_srcs})
  list(FILTER _compiled INCLUDE REGEX "\\.cpp$")
  if(_compiled)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    # Nothing to compile yet: a header-only library with the same usage requirements.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# welmo_test_suite(NAME DIR LABELS label LINK libs... [ENV k=v] [TIMEOUT s])
# Core suites carry a label that begins with "core" (ctest -L ^core selects them all).
# One GoogleTest executable from the *_test.cpp files under DIR; each test case becomes a CTest test.
function(welmo_test_suite name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABELS" "LINK;ENV" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  string(REPLACE ";" "\\;" _env "${ARG_ENV}")
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} welmo_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    WELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WELMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()
