// The array framework in one include: arrays, dtypes, the graph, memory, devices and the ops.
#pragma once

#include "tensor/allocator.h"
#include "tensor/array.h"
#include "tensor/device.h"
#include "tensor/dtype.h"
#include "tensor/elementwise.h"
#include "tensor/fft.h"
#include "tensor/indexing.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/safetensors.h"
#include "tensor/sort.h"
#include "tensor/thread_pool.h"
#include "tensor/transforms.h"
