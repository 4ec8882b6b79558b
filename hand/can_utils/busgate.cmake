# busgate: the CAN controller over SLCAN adapters and ZLG/ZHCX vendor boxes, with our own
# vendor record definitions (utils.hpp). Vendor libraries are loaded at run time from
# zlgcan_linux/, zlgcanfd_linux/, zlgcan_win/, zlgcanfd_win/ beside the installed library.
hand_library(busgate
  SOURCES busgate.cpp busgate_zlg.cpp busgate_slcan.cpp busgate_tavro.cpp
  DEPS hand::slcan hand::slcanbridge hand::motor hand::platform ${CMAKE_DL_LIBS})
install(FILES busgate.hpp utils.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/can_utils)
# Linking hand::busgate is enough for the Tavro link's SLCAN mode: every target that
# links it compiles busgate_link.cpp, whose reference keeps the library from being
# dropped by --as-needed, so its registration runs when the program loads.
target_sources(busgate INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/busgate_link.cpp>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_DATADIR}/hand/busgate_link.cpp>)
install(FILES busgate_link.cpp DESTINATION ${CMAKE_INSTALL_DATADIR}/hand)
