# coupledlink: the Tavro finger's passive joint 4 from joint 3.
hand_library(coupledlink SOURCES coupledlink.cpp)
install(FILES coupledlink.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/tavrohand)
