# faultbook: the whole-hand error and warning registry.
hand_library(faultbook SOURCES faultbook.cpp DEPS hand::scribeworks hand::platform)
install(FILES faultbook.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
