qeta_bench(quon_mla_layer SOURCES bench/quon_mla_layer.cpp DEPS quon_arch)
