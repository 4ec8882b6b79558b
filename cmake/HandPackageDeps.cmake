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
      # Eigen3 is looked for with the components that need it (handEigenTargets).
      if(NOT pkg MATCHES "^(hand|fmt|Threads|Qt6|OpenGL|Eigen3)$")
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

# hand_collect_package_components(<libs-var> <eigen-libs-var> <gui-libs-var>)
# The kit's library names, which find_package(hand COMPONENTS ...) accepts: those of the
# main export set, of the Eigen one and of the GUI one.
function(hand_collect_package_components libs_var eigen_var gui_var)
  get_property(libs GLOBAL PROPERTY HAND_LIBRARIES)
  get_property(eigen GLOBAL PROPERTY HAND_EIGEN_LIBRARIES)
  get_property(gui GLOBAL PROPERTY HAND_GUI_LIBRARIES)
  set(${libs_var} "${libs}" PARENT_SCOPE)
  set(${eigen_var} "${eigen}" PARENT_SCOPE)
  set(${gui_var} "${gui}" PARENT_SCOPE)
endfunction()

# hand_write_pkg_config(): installs one hand-<library>.pc per library (hand-tavro_hand,
# hand-kh_kinematic, ..., hand-feelgrid), which names only that library and requires the
# .pc files of what its headers use (eigen3 only where they use Eigen), and hand.pc, the
# whole kit but the visualiser. Each locates the prefix from its own folder and carries a
# run path to the prefix's libraries, so a program links and starts without more flags.
function(hand_write_pkg_config)
  get_property(libs GLOBAL PROPERTY HAND_LIBRARIES)
  get_property(eigen GLOBAL PROPERTY HAND_EIGEN_LIBRARIES)
  get_property(gui GLOBAL PROPERTY HAND_GUI_LIBRARIES)
  file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(head "prefix=\${pcfiledir}/${pc_to_prefix}\nlibdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\nincludedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n")
  set(files "")
  foreach(l IN LISTS libs eigen gui)
    get_target_property(deps ${l} INTERFACE_LINK_LIBRARIES)
    set(requires "")
    set(private "")
    foreach(d IN LISTS deps)
      if(d MATCHES "^hand::([A-Za-z0-9_]+)$")
        list(APPEND requires "hand-${CMAKE_MATCH_1}")
      elseif(d STREQUAL "fmt::fmt")
        list(APPEND requires fmt)
      elseif(d STREQUAL "Eigen3::Eigen")
        list(APPEND requires eigen3)
      elseif(d MATCHES "^Qt6::([A-Za-z0-9_]+)$")
        list(APPEND requires "Qt6${CMAKE_MATCH_1}")
      elseif(d STREQUAL "Threads::Threads")
        list(APPEND private -pthread)
      elseif(d IN_LIST CMAKE_DL_LIBS)
        list(APPEND private "-l${d}")
      endif()
    endforeach()
    set(cflags "-I\${includedir}")
    get_target_property(defs ${l} INTERFACE_COMPILE_DEFINITIONS)
    foreach(def IN LISTS defs)
      if(def)
        string(APPEND cflags " -D${def}")
      endif()
    endforeach()
    list(JOIN requires " " requires)
    list(JOIN private " " private)
    file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/hand-${l}.pc
      "${head}Name: hand-${l}\n"
      "Description: ${l} of the hand kit\n"
      "Version: ${PROJECT_VERSION}\n"
      "Requires: ${requires}\n"
      "Libs: -L\${libdir} -Wl,-rpath,\${libdir} -lhand_${l}\n"
      "Libs.private: ${private}\n"
      "Cflags: ${cflags}\n")
    list(APPEND files ${PROJECT_BINARY_DIR}/pkgconfig/hand-${l}.pc)
  endforeach()
  set(all "")
  foreach(l IN LISTS libs eigen)
    list(APPEND all "hand-${l}")
  endforeach()
  list(JOIN all " " all)
  file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/hand.pc
    "${head}Name: hand\n"
    "Description: SDK for the Tavro and Kesmar robot hands: every library but the visualiser\n"
    "Version: ${PROJECT_VERSION}\n"
    "Requires: ${all}\n"
    "Cflags: -I\${includedir}\n")
  list(APPEND files ${PROJECT_BINARY_DIR}/pkgconfig/hand.pc)
  install(FILES ${files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
