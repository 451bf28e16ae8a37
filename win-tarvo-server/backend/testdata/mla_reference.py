#!/usr/bin/python3
"""Independent reference for one latent-attention layer over a latent cache.

usage: mla_reference.py OUT_DIR SEED E H Q L Dn Dr Dv N1 N2 THETA EPS
Generates a layer and N1 + N2 token rows, then runs N1 tokens from position 0 and N2 more from
position N1 (float64 arithmetic on the float32 inputs). Writes little-endian float32 arrays:
weights q_a_proj, q_a_layernorm, q_b_proj, kv_a_proj_with_mqa, kv_a_layernorm, kv_b_proj, o_proj
(".f32", row-major), x.f32 [N1 + N2, E], q.f32 [N1 + N2, H, Dn + Dr] (the projected queries),
latent.f32 [N1 + N2, L], rot.f32 [N1 + N2, Dr] and out.f32 [N1 + N2, E].
"""
import os
import sys

import numpy as np


def rms(u, w, eps):
    return u * w / np.sqrt(np.mean(u * u) + eps)


def rotate(v, p, theta):
    d = v.shape[-1]
    out = v.copy()
    for i in range(d // 2):
        a = p * theta ** (-2.0 * i / d)
        x0, x1 = v[..., 2 * i], v[..., 2 * i + 1]
        out[..., 2 * i] = x0 * np.cos(a) - x1 * np.sin(a)
        out[..., 2 * i + 1] = x0 * np.sin(a) + x1 * np.cos(a)
    return out


def main():
    out = sys.argv[1]
    seed, E, H, Q, L, Dn, Dr, Dv, n1, n2 = map(int, sys.argv[2:12])
    theta, eps = float(sys.argv[12]), float(sys.argv[13])
    rng = np.random.default_rng(seed)
    f32 = np.float32

    def mat(rows, cols):
        return (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(f32)

    w = {
        "q_a_proj": mat(Q, E),
        "q_a_layernorm": (1 + 0.1 * rng.standard_normal(Q)).astype(f32),
        "q_b_proj": mat(H * (Dn + Dr), Q),
        "kv_a_proj_with_mqa": mat(L + Dr, E),
        "kv_a_layernorm": (1 + 0.1 * rng.standard_normal(L)).astype(f32),
        "kv_b_proj": mat(H * (Dn + Dv), L),
        "o_proj": mat(E, H * Dv),
    }
    n = n1 + n2
    x = rng.standard_normal((n, E)).astype(f32)
    for k, v in w.items():
        v.tofile(os.path.join(out, k + ".f32"))
    x.tofile(os.path.join(out, "x.f32"))
    d = {k: v.astype(np.float64) for k, v in w.items()}
    scale = 1.0 / np.sqrt(Dn + Dr)
    kvb = d["kv_b_proj"].reshape(H, Dn + Dv, L)
    K, V = kvb[:, :Dn, :], kvb[:, Dn:, :]

    qs = np.zeros((n, H, Dn + Dr))
    lat = np.zeros((n, L))
    rot = np.zeros((n, Dr))
    outs = np.zeros((n, E))
    for p in range(n):
        xj = x[p].astype(np.float64)
        cq = rms(d["q_a_proj"] @ xj, d["q_a_layernorm"], eps)
        q = (d["q_b_proj"] @ cq).reshape(H, Dn + Dr)
        q[:, Dn:] = rotate(q[:, Dn:], p, theta)
        qs[p] = q
        kv = d["kv_a_proj_with_mqa"] @ xj
        lat[p] = rms(kv[:L], d["kv_a_layernorm"], eps)
        rot[p] = rotate(kv[L:], p, theta)
    # Attention after the whole step is cached: token p sees positions 0..p.
    for p in range(n):
        heads = []
        for h in range(H):
            k_full = lat[:p + 1] @ K[h].T                  # [p+1, Dn]
            s = (k_full @ qs[p, h, :Dn] + rot[:p + 1] @ qs[p, h, Dn:]) * scale
            s = np.exp(s - s.max())
            s /= s.sum()
            v_full = lat[:p + 1] @ V[h].T                  # [p+1, Dv]
            heads.append(s @ v_full)
        outs[p] = d["o_proj"] @ np.concatenate(heads)
    qs.astype(f32).tofile(os.path.join(out, "q.f32"))
    lat.astype(f32).tofile(os.path.join(out, "latent.f32"))
    rot.astype(f32).tofile(os.path.join(out, "rot.f32"))
    outs.astype(f32).tofile(os.path.join(out, "out.f32"))


if __name__ == "__main__":
    main()
