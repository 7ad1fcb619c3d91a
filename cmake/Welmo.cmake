# Helpers shared by the project's CMake files.

# welmo_library(NAME DIR [LINK ...]): a static library from the sources under DIR. A subfolder with
# a CMakeLists.txt of its own is left out of the glob and added as a subdirectory: it adds its files
# to NAME itself, typically under if(WIN32) or if(UNIX) for code that only builds on one system.
function(welmo_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.h ${dir}/*.ui ${dir}/*.qrc)
  file(GLOB_RECURSE _own_lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  set(_own_dirs)
  foreach(_list IN LISTS _own_lists)
    get_filename_component(_own_dir ${_list} DIRECTORY)
    list(APPEND _own_dirs ${_own_dir})
  endforeach()
  set(_kept)
  foreach(_src IN LISTS _srcs)
    set(_own FALSE)
    foreach(_own_dir IN LISTS _own_dirs)
      string(FIND "${_src}" "${_own_dir}/" _at)
      if(_at EQUAL 0)
        set(_own TRUE)
      endif()
    endforeach()
    if(NOT _own)
      list(APPEND _kept ${_src})
    endif()
  endforeach()
  add_library(${name} STATIC ${_kept})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  foreach(_own_dir IN LISTS _own_dirs)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_own_dir})
    add_subdirectory(${_own_dir} ${PROJECT_BINARY_DIR}/${_rel})
  endforeach()
endfunction()

# welmo_test_code(TARGET): test code gets line tables only (-g1) where the build type carries debug
# info. Failure and sanitizer reports still show file:line, and full debug info costs about a third
# of a test file's compile time. The code under test keeps the build type's flags.
function(welmo_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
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
  welmo_test_code(${name})
  target_compile_definitions(${name} PRIVATE
    WELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WELMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()
