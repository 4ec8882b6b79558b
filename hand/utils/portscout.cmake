# portscout: serial port discovery and diagnostics (the program hand-ports is in tools/).
hand_library(portscout SOURCES portscout.cpp portscout_usage.cpp DEPS hand::platform)
target_compile_definitions(portscout PRIVATE HAND_VERSION="${PROJECT_VERSION}")
install(FILES portscout.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/utils)
