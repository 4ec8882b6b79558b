set(BENCH_DEPS hand::tavro_hand hand::sim)
