# A Qwen 3 mixture-of-experts checkpoint's decode beside its dense equal's, alternating in one
# process, with the per-op profile of a step of each.
qeta_bench(quon_moe_dense_decode SOURCES bench/quon_moe_dense_decode.cpp bench/op_profile.cpp
  DEPS quon_arch)
