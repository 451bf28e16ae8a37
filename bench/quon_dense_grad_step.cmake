# One training step's loss and gradients through the tiny generated Qwen 3 dense model, beside
# torch's autograd on the same weights.
qeta_bench(quon_dense_grad_step
  SOURCES bench/quon_dense_grad_step.cpp win-tarvo-server/allocation_guard_marker.cpp
  DEPS quon_arch quon_train quon_model quon_foundation tensor)
if(TARGET quon_dense_grad_step)
  target_include_directories(quon_dense_grad_step PRIVATE ${CMAKE_SOURCE_DIR})
endif()
