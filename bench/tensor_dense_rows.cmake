qeta_bench(tensor_dense_rows SOURCES bench/tensor_dense_rows.cpp DEPS tensor)
