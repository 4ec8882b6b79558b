set(BENCH_DEPS hand::tavro_hand hand_tavro_sim)
