qeta_bench(quon_kv_tiers SOURCES bench/quon_kv_tiers.cpp DEPS quon_arch quon_kvarena)
