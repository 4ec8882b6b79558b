# busgate: the CAN controller over SLCAN adapters and ZLG/ZHCX vendor boxes, with our own
# vendor record definitions (utils.hpp). Vendor libraries are loaded at run time from
# zlgcan_linux/, zlgcanfd_linux/, zlgcan_win/, zlgcanfd_win/ beside the installed library.
hand_library(busgate
  SOURCES busgate.cpp busgate_zlg.cpp busgate_slcan.cpp
  DEPS hand::slcan hand::slcanbridge hand::platform ${CMAKE_DL_LIBS})
install(FILES busgate.hpp utils.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/can_utils)
