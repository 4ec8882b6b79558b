# tavrohand_global_kinematic: the screw-axis index-finger model in the Tavro geometry
# (the screw engine of kh_global_kinematic).
hand_library(tavrohand_global_kinematic SOURCES tavrohand_global_kinematic.cpp
  DEPS hand::kh_global_kinematic hand::coupledlink)
install(FILES tavrohand_global_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/tavrohand)
