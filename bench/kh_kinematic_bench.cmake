find_package(orocos_kdl REQUIRED)
set(BENCH_DEPS hand::kh_kinematic hand::kh_interpolation hand::kh_global_kinematic ${orocos_kdl_LIBRARIES})
