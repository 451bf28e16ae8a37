// Real-input discrete Fourier transform (the speech front end's spectrogram). abs() of the
// complex64 result gives magnitudes.
#pragma once

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor::fft {

// The n/2+1 non-negative frequencies of the length-n transform along axis; the input is cut or
// zero-padded to n. Real inputs only; the result is complex64.
array rfft(const array& a, int n, int axis, StreamOrDevice s = {});
array rfft(const array& a, int axis = -1, StreamOrDevice s = {});

}  // namespace tensor::fft
