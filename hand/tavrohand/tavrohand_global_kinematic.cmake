# tavrohand_global_kinematic: the screw-axis index-finger model in the Tavro geometry
# (the screw engine of kh_global_kinematic), and its demonstration program.
hand_library(tavrohand_global_kinematic SOURCES tavrohand_global_kinematic.cpp
  DEPS hand::kh_global_kinematic hand::coupledlink)
install(FILES tavrohand_global_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/tavrohand)

add_executable(tavrohand-global-kinematic-demo tavrohand_global_kinematic_demo.cpp)
find_package(CLI11 CONFIG REQUIRED)
target_link_libraries(tavrohand-global-kinematic-demo PRIVATE hand::tavrohand_global_kinematic CLI11::CLI11)
install(TARGETS tavrohand-global-kinematic-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
