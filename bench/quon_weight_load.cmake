qeta_bench(quon_weight_load SOURCES bench/quon_weight_load.cpp DEPS quon_model)
