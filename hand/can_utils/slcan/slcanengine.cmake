# slcanengine: our own native SLCAN library (C interface of slcanengine.h over the SLCAN
# driver), built and installed beside slcanbridge under the platform-tagged name that
# slcanbridge's search tries first (libslcanengine_linux_x86_64.so, ...).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _slcan_arch)
string(STRIP "${_slcan_arch}" _slcan_arch)
if(_slcan_arch MATCHES "^(x86_64|amd64|x64)$")
  set(_slcan_arch x86_64)
elseif(_slcan_arch MATCHES "^(i386|i686|x86)$")
  set(_slcan_arch x86)
elseif(_slcan_arch MATCHES "^(aarch64|arm64|armv8)$")
  set(_slcan_arch aarch64)
elseif(_slcan_arch MATCHES "^(armv7l|armv7|armhf)$")
  set(_slcan_arch armv7l)
elseif(_slcan_arch STREQUAL "")
  set(_slcan_arch unknown)
endif()
if(WIN32)
  set(SLCANENGINE_TAG windows_${_slcan_arch})
elseif(APPLE)
  set(SLCANENGINE_TAG macos_${_slcan_arch})
else()
  set(SLCANENGINE_TAG linux_${_slcan_arch})
endif()

add_library(slcanengine SHARED slcanengine.cpp)
set_target_properties(slcanengine PROPERTIES
  OUTPUT_NAME slcanengine_${SLCANENGINE_TAG}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Finds the kit's libraries beside itself wherever it is installed.
set_target_properties(slcanengine PROPERTIES INSTALL_RPATH "${HAND_LIBRARY_INSTALL_RPATH}")
if(WIN32)
  set_target_properties(slcanengine PROPERTIES PREFIX "")
endif()
target_link_libraries(slcanengine PRIVATE hand::slcan)
if(NOT WIN32 AND NOT APPLE)
  # Exactly the eight functions of the C interface leave the library.
  target_link_options(slcanengine PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/slcanengine.map)
  set_property(TARGET slcanengine APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/slcanengine.map)
endif()
install(TARGETS slcanengine
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES slcanengine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/can_utils/slcan)
