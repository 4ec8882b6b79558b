set(BENCH_DEPS hand::kesmar_hand hand::kesmar_motor)
