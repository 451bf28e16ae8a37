qeta_bench(quon_forward_rows SOURCES bench/quon_forward_rows.cpp DEPS quon_arch)
