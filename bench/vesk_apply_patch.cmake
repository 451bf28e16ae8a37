qeta_bench(vesk_apply_patch SOURCES bench/vesk_apply_patch.cpp
  DEPS vesk_tool_apply_patch vesk_tool_files vesk_rt testkit)
