hand_fuzz_target(receive_pipeline_fuzz receive_pipeline.cpp hand::motor)
