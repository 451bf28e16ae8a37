qeta_bench(tensor_attention SOURCES bench/tensor_attention.cpp DEPS tensor benchmark::benchmark_main)
