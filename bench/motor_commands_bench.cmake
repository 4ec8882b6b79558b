set(BENCH_DEPS hand::motor hand_tavro_sim)
