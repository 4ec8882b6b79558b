# kesmar_motor: the Kesmar motor module (our own): finger-motor link over a back-end seam.
# It has no default back end, so it links no simulator: hand::sim depends on it, not back.
hand_library(kesmar_motor SOURCES motor.cpp DEPS hand::scribeworks hand::platform)
install(FILES motor.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
