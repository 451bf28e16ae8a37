qeta_bench(vesk_lsp_symbols SOURCES bench/vesk_lsp_symbols.cpp DEPS vesk_tool_lsp testkit)
