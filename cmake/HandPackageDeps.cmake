# hand_collect_package_dependencies(<out-var>)
# Lists, as find_dependency() lines for handConfig.cmake, the outside packages that the
# kit's libraries link publicly (fmt and Threads are always looked up), so that a
# consumer's find_package(hand) defines every imported target the exported ones name.
# Qt is left out: handConfig.cmake looks for it only when the visualiser is wanted.
function(_hand_library_targets_below dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _hand_library_targets_below(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

function(hand_collect_package_dependencies out_var)
  _hand_library_targets_below(${PROJECT_SOURCE_DIR}/hand targets)
  set(packages "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "LIBRARY$")
      continue()
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(lib "${CMAKE_MATCH_1}")
      endif()
      if(NOT lib MATCHES "^([A-Za-z0-9_]+)::([A-Za-z0-9_]+)$")
        continue()
      endif()
      set(pkg "${CMAKE_MATCH_1}")
      set(comp "${CMAKE_MATCH_2}")
      if(NOT pkg MATCHES "^(hand|fmt|Threads|Qt6|OpenGL)$")
        list(APPEND packages ${pkg})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  set(lines "")
  foreach(pkg IN LISTS packages)
    string(APPEND lines "find_dependency(${pkg})\n")
  endforeach()
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# hand_collect_package_components(<libs-var> <gui-libs-var>)
# The kit's library names, which find_package(hand COMPONENTS ...) accepts: those of the
# main export set and those of the GUI export set.
function(hand_collect_package_components libs_var gui_var)
  get_property(libs GLOBAL PROPERTY HAND_LIBRARIES)
  get_property(gui GLOBAL PROPERTY HAND_GUI_LIBRARIES)
  set(${libs_var} "${libs}" PARENT_SCOPE)
  set(${gui_var} "${gui}" PARENT_SCOPE)
endfunction()

# hand_write_pkg_config(): installs hand.pc (every library but the visualiser) and, with
# the visualiser, hand-feelgrid.pc. Both locate the prefix from their own folder.
function(hand_write_pkg_config)
  get_property(libs GLOBAL PROPERTY HAND_LIBRARIES)
  get_property(gui GLOBAL PROPERTY HAND_GUI_LIBRARIES)
  file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(flags "")
  foreach(l IN LISTS libs)
    string(APPEND flags " -lhand_${l}")
  endforeach()
  set(dl "")
  foreach(l IN LISTS CMAKE_DL_LIBS)
    string(APPEND dl " -l${l}")
  endforeach()
  set(head "prefix=\${pcfiledir}/${pc_to_prefix}\nlibdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\nincludedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n")
  file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/hand.pc
    "${head}Name: hand\n"
    "Description: SDK for the Tavro and Kesmar robot hands\n"
    "Version: ${PROJECT_VERSION}\n"
    "Requires: fmt eigen3\n"
    "Libs: -L\${libdir}${flags}\n"
    "Libs.private: -pthread${dl}\n"
    "Cflags: -I\${includedir}\n")
  set(files ${PROJECT_BINARY_DIR}/pkgconfig/hand.pc)
  if(gui)
    set(flags "")
    foreach(l IN LISTS gui)
      string(APPEND flags " -lhand_${l}")
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/hand-feelgrid.pc
      "${head}Name: hand-feelgrid\n"
      "Description: Tactile pad visualiser of the hand kit (Qt 6)\n"
      "Version: ${PROJECT_VERSION}\n"
      "Requires: hand Qt6Widgets Qt6OpenGLWidgets\n"
      "Libs: -L\${libdir}${flags}\n"
      "Cflags: -I\${includedir} -DQT_NO_KEYWORDS\n")
    list(APPEND files ${PROJECT_BINARY_DIR}/pkgconfig/hand-feelgrid.pc)
  endif()
  install(FILES ${files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
