# coupledlink: the Tavro finger's passive joint 4 from joint 3, and its demonstration.
hand_library(coupledlink SOURCES coupledlink.cpp)
install(FILES coupledlink.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/tavrohand)

add_executable(coupledlink-demo coupledlink_demo.cpp)
find_package(CLI11 CONFIG REQUIRED)
target_link_libraries(coupledlink-demo PRIVATE hand::coupledlink fmt::fmt CLI11::CLI11)
install(TARGETS coupledlink-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
