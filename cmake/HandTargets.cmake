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
# One shared library per deliverable, aliased hand::<name>, versioned (SONAME), linking
# DEPS publicly. It is installed and exported by hand_install_libraries(), once every
# library is known.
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
    set_property(GLOBAL APPEND PROPERTY HAND_GUI_LIBRARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY HAND_ALL_LIBRARIES ${name})
  endif()
endfunction()

# The kit's public link dependencies of a library that are kit libraries (names without
# the hand:: prefix).
function(_hand_public_kit_deps target out_var)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(out "")
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^hand::([A-Za-z0-9_]+)$")
      list(APPEND out ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# hand_install_libraries(): installs every library. Those whose headers need Eigen (they
# link Eigen3::Eigen, or such a library, publicly) go into the export set handEigenTargets,
# the visualiser into handGuiTargets and the rest into handTargets, so that a consumer
# finds Eigen or Qt only for the components that need them. Sets the global properties
# HAND_LIBRARIES and HAND_EIGEN_LIBRARIES.
function(hand_install_libraries)
  get_property(all GLOBAL PROPERTY HAND_ALL_LIBRARIES)
  get_property(gui GLOBAL PROPERTY HAND_GUI_LIBRARIES)
  set(eigen "")
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(l IN LISTS all)
      if(l IN_LIST eigen)
        continue()
      endif()
      get_target_property(libs ${l} INTERFACE_LINK_LIBRARIES)
      _hand_public_kit_deps(${l} deps)
      set(needs FALSE)
      if("Eigen3::Eigen" IN_LIST libs)
        set(needs TRUE)
      endif()
      foreach(d IN LISTS deps)
        if(d IN_LIST eigen)
          set(needs TRUE)
        endif()
      endforeach()
      if(needs)
        list(APPEND eigen ${l})
        set(changed TRUE)
      endif()
    endforeach()
  endwhile()
  set(plain ${all})
  if(eigen)
    list(REMOVE_ITEM plain ${eigen})
  endif()
  foreach(l IN LISTS gui)
    _hand_public_kit_deps(${l} deps)
    foreach(d IN LISTS deps)
      if(d IN_LIST eigen)
        message(FATAL_ERROR "the visualiser library ${l} must not need Eigen through ${d}")
      endif()
    endforeach()
  endforeach()
  foreach(set_libs IN ITEMS "handTargets;${plain}" "handEigenTargets;${eigen}" "handGuiTargets;${gui}")
    list(POP_FRONT set_libs export_set)
    if(set_libs)
      install(TARGETS ${set_libs} EXPORT ${export_set}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      install(EXPORT ${export_set} NAMESPACE hand:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hand)
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY HAND_LIBRARIES ${plain})
  set_property(GLOBAL PROPERTY HAND_EIGEN_LIBRARIES ${eigen})
endfunction()

# hand_kit_target(<name>): a target that builds everything the install copies (the
# libraries and programs of hand/, tools/ and examples/), without the tests, benchmarks
# and fuzz targets: `cmake --build <dir> --target <name>`, then `cmake --install <dir>`.
function(hand_kit_target name)
  add_custom_target(${name})
  foreach(dir hand tools examples)
    _hand_library_targets_below(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$")
        add_dependencies(${name} ${t})
      endif()
    endforeach()
  endforeach()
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
  # tests-<label> builds only the suites a label selects (the TSan stage runs the
  # integration suites alone): `cmake --build <dir> --target tests-integration`.
  if(NOT TARGET tests-${ARG_LABELS})
    add_custom_target(tests-${ARG_LABELS})
  endif()
  add_dependencies(tests-${ARG_LABELS} ${name})
endfunction()
