# hoshipal_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   One module = one folder = one static library target `hoshipal_<name>`, called from
#   the module's own folder. Headers are included as "<name>/<file>.hpp".
# hoshipal_test(<name> SOURCES ... DEPS ... [LABELS ...] [LOCKS ...] [TIMEOUT s] [FILTER f] [SESSION])
#   One GoogleTest binary `<name>_test` registered with CTest, its tests labelled LABELS
#   and holding the CTest resource locks LOCKS; FILTER (a --gtest_filter) limits which of
#   its tests are registered one by one (the rest may be registered another way). SESSION: the tests need the private
#   session of scripts/test-env.sh (display, bus, keyring, sound); they get the label
#   `session` and run only there (tests/support/session.hpp). README's development
#   section lists the labels.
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
  cmake_parse_arguments(T "SESSION" "TIMEOUT;FILTER" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${HOSHIPAL_WARNINGS})
  set(labels ${T_LABELS})
  if(T_SESSION)
    list(APPEND labels session)
    set(main hoshipal_session_test_main)
  else()
    set(main hoshipal_test_main)
  endif()
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} ${main} GTest::gtest GTest::gmock)
  # Discovery at test time keeps sanitizer builds from running binaries while building.
  set(properties "")
  if(T_TIMEOUT)
    set(properties PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  set(filter "")
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST ${filter} ${properties})
  hoshipal_discovered_test_properties(${name}_test LABELS ${labels} RESOURCE_LOCK ${T_LOCKS})
  hoshipal_test_needs(LABELS ${labels} TARGETS ${name}_test)
endfunction()

# hoshipal_test_needs(LABELS ... TARGETS ...)
#   The build targets that tests with these labels run, for the lanes that build only
#   what they run: hoshipal_quick_tests (tests labelled neither session nor slow) and
#   hoshipal_threads_tests (tests labelled threads). Every add_test outside
#   hoshipal_test calls it too.
function(hoshipal_test_needs)
  cmake_parse_arguments(N "" "" "LABELS;TARGETS" ${ARGN})
  if(NOT "session" IN_LIST N_LABELS AND NOT "slow" IN_LIST N_LABELS)
    set_property(GLOBAL APPEND PROPERTY HOSHIPAL_QUICK_TEST_TARGETS ${N_TARGETS})
  endif()
  if("threads" IN_LIST N_LABELS)
    set_property(GLOBAL APPEND PROPERTY HOSHIPAL_THREADS_TEST_TARGETS ${N_TARGETS})
  endif()
endfunction()

# hoshipal_lane_targets(): the build targets hoshipal_quick_tests and
# hoshipal_threads_tests, once every test is registered.
function(hoshipal_lane_targets)
  foreach(lane quick threads)
    string(TOUPPER ${lane} upper)
    get_property(targets GLOBAL PROPERTY HOSHIPAL_${upper}_TEST_TARGETS)
    add_custom_target(hoshipal_${lane}_tests)
    if(targets)
      list(REMOVE_DUPLICATES targets)
      add_dependencies(hoshipal_${lane}_tests ${targets})
    endif()
  endforeach()
endfunction()

# hoshipal_discovered_test_properties(<target> [LABELS ...] [RESOURCE_LOCK ...])
#   List-valued properties for the tests gtest_discover_tests finds in <target> (its
#   PROPERTIES option cannot carry a list): a script CTest reads after the binary's
#   list of tests sets them on each of its tests. A binary that is not built (a lane
#   builds only what it runs) stands as the one test <target>_NOT_BUILT; it gets the
#   labels too, so a lane that leaves the binary out leaves that test out as well.
function(hoshipal_discovered_test_properties target)
  cmake_parse_arguments(P "" "" "LABELS;RESOURCE_LOCK" ${ARGN})
  set(properties "")
  foreach(property LABELS RESOURCE_LOCK)
    if(P_${property})
      string(APPEND properties " ${property} \"${P_${property}}\"")
    endif()
  endforeach()
  if(properties STREQUAL "")
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES${properties})\n"
    "elseif(NOT DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(${target}_NOT_BUILT PROPERTIES${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
