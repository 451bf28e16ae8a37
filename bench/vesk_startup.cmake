qeta_bench(vesk_startup SOURCES bench/vesk_startup.cpp DEPS testkit vesk_rt vesk_util)
