hand_fuzz_target(reply_decoders_fuzz reply_decoders.cpp hand::motor)
