hand_fuzz_target(portscout_sysfs_fuzz portscout_sysfs.cpp hand::portscout)
