qeta_bench(vesk_event_sink SOURCES bench/vesk_event_sink.cpp DEPS vesk_log)
