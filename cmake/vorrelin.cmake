# vorrelin_library(name SOURCES ... DEPS ...): one static library per source folder.
function(vorrelin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vorrelin_test(name SOURCES ... DEPS ... [UNIT] [TIMEOUT s] [LABELS ...])
# UNIT tests also run in the sanitizer build; the others need real outside
# programs (servers, proxies, the built host) and run in the normal build only.
function(vorrelin_test name)
  cmake_parse_arguments(ARG "UNIT" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(VORRELIN_UNIT_ONLY AND NOT ARG_UNIT)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VORRELIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORRELIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_UNIT)
    list(APPEND labels unit)
  else()
    list(APPEND labels integration)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
endfunction()
