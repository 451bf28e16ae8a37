# Seconds per fine-tuning step (LoRA on a 4-bit base, full training of its bfloat16 twin) through
# the generated 8-layer Qwen 3, beside the torch transcription of the same step.
qeta_bench(quon_train_step
  SOURCES bench/quon_train_step.cpp win-tarvo-server/allocation_guard_marker.cpp
  DEPS quon_arch quon_train quon_model quon_foundation tensor)
if(TARGET quon_train_step)
  target_include_directories(quon_train_step PRIVATE ${CMAKE_SOURCE_DIR})
endif()
