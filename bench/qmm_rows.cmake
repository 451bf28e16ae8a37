qeta_bench(qmm_rows SOURCES bench/qmm_rows.cpp DEPS tensor)
