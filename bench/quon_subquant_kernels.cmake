# The sub-quantisation products (int4 and int2 rows with one scale per row), built from their
# source alone.
qeta_bench(quon_subquant_kernels
  SOURCES bench/quon_subquant_kernels.cpp win-tarvo-server/backend/subquant.cpp
  DEPS tensor)
if(TARGET quon_subquant_kernels)
  target_include_directories(quon_subquant_kernels PRIVATE ${CMAKE_SOURCE_DIR})
endif()
