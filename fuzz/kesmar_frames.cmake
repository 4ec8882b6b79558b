hand_fuzz_target(kesmar_frames_fuzz kesmar_frames.cpp hand::platform)
