# kesmar_motor: the Kesmar motor module (our own): finger-motor link over a back-end seam,
# with the simulated hand of hand::sim as the default back end.
hand_library(kesmar_motor SOURCES motor.cpp DEPS hand::sim hand::scribeworks hand::platform)
install(FILES motor.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
