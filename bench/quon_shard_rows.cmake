# Row reads through the Qwen4Exp shard index next to plain pread of the same byte ranges, from the
# page cache and cold.
qeta_bench(quon_shard_rows SOURCES bench/quon_shard_rows.cpp DEPS quon_qwen4exp)
