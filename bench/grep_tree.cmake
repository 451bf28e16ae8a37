qeta_bench(grep_tree SOURCES bench/grep_tree.cpp DEPS vesk_search vesk_context_ignore)
