qeta_bench(serve_events SOURCES bench/serve_events.cpp DEPS vesk_serve)
