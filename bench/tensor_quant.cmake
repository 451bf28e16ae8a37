qeta_bench(tensor_quant SOURCES bench/tensor_quant.cpp DEPS tensor)
