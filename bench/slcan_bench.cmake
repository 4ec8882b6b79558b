set(BENCH_DEPS hand::slcan hand::sim)
