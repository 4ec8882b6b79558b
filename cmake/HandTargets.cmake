# Installed files find their libraries from any prefix, without LD_LIBRARY_PATH: a
# library looks next to itself, a program in the library folder relative to its own.
if(APPLE)
  set(HAND_LIBRARY_INSTALL_RPATH "@loader_path")
  set(_hand_origin "@loader_path")
else()
  set(HAND_LIBRARY_INSTALL_RPATH "$ORIGIN")
  set(_hand_origin "$ORIGIN")
endif()
file(RELATIVE_PATH _hand_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set(CMAKE_INSTALL_RPATH "${_hand_origin}/${_hand_bin_to_lib}")

# hand_library(<name> SOURCES <files...> [DEPS <targets...>] [GUI])
# One shared library per deliverable, aliased hand::<name>, versioned (SONAME), installed
# and exported. GUI libraries go into an export set of their own (handGuiTargets), so a
# consumer that does not ask for them never needs their toolkit.
function(hand_library name)
  cmake_parse_arguments(ARG "GUI" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(hand::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME hand_${name} INSTALL_RPATH "${HAND_LIBRARY_INSTALL_RPATH}"
    VERSION ${PROJECT_VERSION} SOVERSION ${HAND_SOVERSION})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_GUI)
    set(export_set handGuiTargets)
    set_property(GLOBAL APPEND PROPERTY HAND_GUI_LIBRARIES ${name})
  else()
    set(export_set handTargets)
    set_property(GLOBAL APPEND PROPERTY HAND_LIBRARIES ${name})
  endif()
  install(TARGETS ${name} EXPORT ${export_set}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# hand_test_suite(<name> SOURCES <files...> LABELS <label> DEPS <targets...>)
# One GoogleTest program. By convention unit suites hold *_test.cpp, pseudo-terminal and
# threaded suites *_itest.cpp, window suites *_guitest.cpp.
function(hand_test_suite name)
  cmake_parse_arguments(ARG "" "LABELS" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "hand_test_suite(${name}): no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hand_test_support hand_test_main GTest::gmock)
  # gtest_discover_tests passes property values through unquoted: one label per suite.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABELS} TIMEOUT 120)
endfunction()
