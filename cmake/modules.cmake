# hoshipal_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   One module = one folder = one static library target `hoshipal_<name>`, called from
#   the module's own folder. Headers are included as "<name>/<file>.hpp".
# hoshipal_test(<name> SOURCES ... DEPS ...)
#   One GoogleTest binary `<name>_test` registered with CTest.
set(HOSHIPAL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)

# Each module exports an include directory of its own that holds only the module:
# build/<preset>/include/<name>/<name> is a link to the module's folder. A file can
# therefore include "config/config.hpp" only when its target links hoshipal_config, so
# an undeclared dependency fails to compile instead of slipping in through a shared
# include path.
set(HOSHIPAL_MODULE_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)

function(hoshipal_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(include_dir ${HOSHIPAL_MODULE_INCLUDE_ROOT}/${name})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${name} SYMBOLIC)
  add_library(hoshipal_${name} STATIC ${M_SOURCES})
  target_include_directories(hoshipal_${name} PUBLIC ${include_dir})
  target_compile_options(hoshipal_${name} PRIVATE ${HOSHIPAL_WARNINGS})
  target_link_libraries(hoshipal_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

function(hoshipal_test name)
  if(NOT HOSHIPAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${HOSHIPAL_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    HOSHIPAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HOSHIPAL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Discovery at test time keeps sanitizer builds from running binaries while building.
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
endfunction()
