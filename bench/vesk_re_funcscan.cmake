qeta_bench(vesk_re_funcscan SOURCES bench/vesk_re_funcscan.cpp DEPS vesk_re vesk_rt vesk_util fmt::fmt)
