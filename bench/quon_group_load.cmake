qeta_bench(quon_group_load SOURCES bench/quon_group_load.cpp DEPS quon_stream quon_model)
