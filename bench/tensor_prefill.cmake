qeta_bench(tensor_prefill SOURCES bench/tensor_prefill.cpp DEPS tensor)
