set(BENCH_DEPS hand::fingerwatch)
