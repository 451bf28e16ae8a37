#version 450
// One 4-bit affine product per run of rows that share an expert. Workgroup z takes run record z
// {row0, rows, wOff, sOff}: rows row0 .. row0 + rows - 1 of x and y against the expert's
// weight words from wOff and its scales and biases from sOff. Tiling as in qgemm.comp.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer XBuf { float x[]; };
layout(std430, set = 0, binding = 1) readonly buffer WBuf { uint w[]; };
layout(std430, set = 0, binding = 2) readonly buffer SBuf { float scales[]; };
layout(std430, set = 0, binding = 3) readonly buffer BBuf { float biases[]; };
layout(std430, set = 0, binding = 4) writeonly buffer YBuf { float y[]; };
layout(std430, set = 0, binding = 5) readonly buffer RBuf { uvec4 runs[]; };

layout(push_constant) uniform Params {
  uint N;
  uint K;
  uint G;
} p;

shared float xs[32][64];
shared float ws[32][64];

void main() {
  const uvec4 run = runs[gl_WorkGroupID.z];
  const uint runRow0 = run.x;
  const uint rows = run.y;
  const uint wOff = run.z;
  const uint sOff = run.w;
  const uint tile0 = 64u * gl_WorkGroupID.y;
  // Uniform across the workgroup, so no thread is left waiting at a barrier.
  if (tile0 >= rows) return;

  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint tid = 16u * ty + tx;
  const uint col0 = 64u * gl_WorkGroupID.x;
  const uint wordsPerRow = p.K / 8u;
  const uint groups = p.K / p.G;
  const uint xRow0 = runRow0 + tile0;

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
      xs[k][m] = (tile0 + m < rows) ? x[(xRow0 + m) * p.K + k0 + k] : 0.0;
    }
    if (gn < p.N) {
      const uint word = w[wOff + gn * wordsPerRow + k0 / 8u + wq];
      const uint g = (k0 + 8u * wq) / p.G;
      const float s = scales[sOff + gn * groups + g];
      const float b = biases[sOff + gn * groups + g];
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
    const uint r = tile0 + 4u * ty + i;
    if (r >= rows) continue;
    for (uint j = 0u; j < 4u; ++j) {
      const uint col = col0 + 4u * tx + j;
      if (col < p.N) y[(runRow0 + r) * p.N + col] = acc[i][j];
    }
  }
}
