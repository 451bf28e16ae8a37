qeta_bench(rag_search SOURCES bench/rag_search.cpp DEPS vesk_rag)
