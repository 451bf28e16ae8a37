qeta_bench(session_store SOURCES bench/session_store.cpp DEPS vesk_session testkit)
