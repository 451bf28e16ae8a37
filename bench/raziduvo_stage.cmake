qeta_bench(raziduvo_stage SOURCES bench/raziduvo_stage.cpp DEPS vesk_raziduvo)
