qeta_bench(vesk_oneshot_tree SOURCES bench/vesk_oneshot_tree.cpp DEPS testkit vesk_rt vesk_util)
