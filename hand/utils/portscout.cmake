# portscout: serial port discovery and diagnostics, and the program hand-ports.
hand_library(portscout SOURCES portscout.cpp DEPS hand::platform)
target_compile_definitions(portscout PRIVATE HAND_VERSION="${PROJECT_VERSION}")
install(FILES portscout.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/utils)

find_package(CLI11 CONFIG REQUIRED)
add_executable(hand-ports hand_ports.cpp)
target_link_libraries(hand-ports PRIVATE hand::portscout CLI11::CLI11)
install(TARGETS hand-ports RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
