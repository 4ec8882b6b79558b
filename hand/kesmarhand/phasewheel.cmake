# phasewheel: the whole-hand state machine.
hand_library(phasewheel SOURCES phasewheel.cpp DEPS hand::scribeworks hand::platform)
install(FILES phasewheel.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
