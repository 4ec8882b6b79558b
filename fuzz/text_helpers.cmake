hand_fuzz_target(text_helpers_fuzz text_helpers.cpp hand::platform)
