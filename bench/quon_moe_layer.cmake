qeta_bench(quon_moe_layer SOURCES bench/quon_moe_layer.cpp DEPS quon_arch)
