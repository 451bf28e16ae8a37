qeta_bench(tensor_quant SOURCES bench/tensor_quant.cpp DEPS tensor benchmark::benchmark_main)
