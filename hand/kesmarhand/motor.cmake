# The Kesmar motor module (our own): enumerations for now.
install(FILES motor.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
