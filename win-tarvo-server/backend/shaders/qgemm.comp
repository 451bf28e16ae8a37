#version 450
// y[M, N] = x[M, K] . W^T with W in 4-bit affine rows: word j of a row holds inputs 8j..8j+7,
// input 8j+i in bits 4i..4i+3, dequantised as scale * q + bias of the input's group.
// Each workgroup owns a 64 x 64 output tile; each of its 16 x 16 threads a 4 x 4 block.
// Requires K a multiple of 32 and G a multiple of 8.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer XBuf { float x[]; };
layout(std430, set = 0, binding = 1) readonly buffer WBuf { uint w[]; };
layout(std430, set = 0, binding = 2) readonly buffer SBuf { float scales[]; };
layout(std430, set = 0, binding = 3) readonly buffer BBuf { float biases[]; };
layout(std430, set = 0, binding = 4) writeonly buffer YBuf { float y[]; };

layout(push_constant) uniform Params {
  uint M;
  uint N;
  uint K;
  uint G;
  uint wOff;
} p;

shared float xs[32][64];
shared float ws[32][64];

void main() {
  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint tid = 16u * ty + tx;
  const uint row0 = 64u * gl_WorkGroupID.y;
  const uint col0 = 64u * gl_WorkGroupID.x;
  const uint wordsPerRow = p.K / 8u;
  const uint groups = p.K / p.G;

  float acc[4][4];
  for (uint i = 0u; i < 4u; ++i)
    for (uint j = 0u; j < 4u; ++j) acc[i][j] = 0.0;

  const uint n = tid / 4u;
  const uint wq = tid % 4u;
  const uint gn = col0 + n;

  for (uint k0 = 0u; k0 < p.K; k0 += 32u) {
    for (uint i = 0u; i < 8u; ++i) {
      const uint idx = tid + 256u * i;
      const uint m = idx / 32u;
      const uint k = idx % 32u;
      xs[k][m] = (row0 + m < p.M) ? x[(row0 + m) * p.K + k0 + k] : 0.0;
    }
    if (gn < p.N) {
      const uint word = w[p.wOff + gn * wordsPerRow + k0 / 8u + wq];
      const uint g = (k0 + 8u * wq) / p.G;
      const float s = scales[gn * groups + g];
      const float b = biases[gn * groups + g];
      for (uint i = 0u; i < 8u; ++i) {
        ws[8u * wq + i][n] = s * float((word >> (4u * i)) & 15u) + b;
      }
    } else {
      for (uint i = 0u; i < 8u; ++i) ws[8u * wq + i][n] = 0.0;
    }
    barrier();
    for (uint k = 0u; k < 32u; ++k) {
      float a[4];
      float c[4];
      for (uint i = 0u; i < 4u; ++i) a[i] = xs[k][4u * ty + i];
      for (uint j = 0u; j < 4u; ++j) c[j] = ws[k][4u * tx + j];
      for (uint i = 0u; i < 4u; ++i)
        for (uint j = 0u; j < 4u; ++j) acc[i][j] += a[i] * c[j];
    }
    barrier();
  }

  for (uint i = 0u; i < 4u; ++i) {
    const uint m = row0 + 4u * ty + i;
    if (m >= p.M) continue;
    for (uint j = 0u; j < 4u; ++j) {
      const uint col = col0 + 4u * tx + j;
      if (col < p.N) y[m * p.N + col] = acc[i][j];
    }
  }
}
