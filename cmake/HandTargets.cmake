# hand_library(<name> SOURCES <files...> [DEPS <targets...>])
# One shared library per deliverable, aliased hand::<name>, installed and exported.
function(hand_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(hand::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME hand_${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  install(TARGETS ${name} EXPORT handTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# hand_test_suite(<name> PATTERN <glob> LABELS <label> DEPS <targets...>)
# Every file of the calling folder matching PATTERN (default *_test.cpp) goes into one
# GoogleTest program; unit suites use *_test.cpp, pseudo-terminal suites *_itest.cpp.
function(hand_test_suite name)
  cmake_parse_arguments(ARG "" "PATTERN;LABELS" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*_test.cpp")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PATTERN})
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hand_test_support hand_test_main GTest::gmock)
  # gtest_discover_tests passes property values through unquoted: one label per suite.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABELS} TIMEOUT 120)
endfunction()
