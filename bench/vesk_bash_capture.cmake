qeta_bench(vesk_bash_capture SOURCES bench/vesk_bash_capture.cpp DEPS vesk_tool_shell vesk_rt)
