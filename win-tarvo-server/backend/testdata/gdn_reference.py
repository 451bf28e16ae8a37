#!/usr/bin/python3
"""Independent gated-delta recurrence in float64.

usage: gdn_reference.py DIR T Hk Hv Dk Dv
Reads DIR/{q,k,v,g,beta,state}.f32 (raw little-endian float32 in the kernel's shapes) and writes
DIR/y.f32 [1, T, Hv, Dv] and DIR/state_out.f32 [1, Hv, Dv, Dk].
"""
import os
import sys

import numpy as np


def main():
    d = sys.argv[1]
    T, Hk, Hv, Dk, Dv = map(int, sys.argv[2:7])

    def read(name, shape):
        return np.fromfile(os.path.join(d, name + ".f32"), dtype="<f4").astype(np.float64).reshape(shape)

    q, k = read("q", (T, Hk, Dk)), read("k", (T, Hk, Dk))
    v = read("v", (T, Hv, Dv))
    g, beta = read("g", (T, Hv)), read("beta", (T, Hv))
    S = read("state", (Hv, Dv, Dk)).copy()
    y = np.zeros((T, Hv, Dv))
    rep = Hv // Hk
    for t in range(T):
        for h in range(Hv):
            kt, qt = k[t, h // rep], q[t, h // rep]
            S[h] *= g[t, h]
            delta = (v[t, h] - S[h] @ kt) * beta[t, h]
            S[h] += np.outer(delta, kt)
            y[t, h] = S[h] @ qt
    y.astype("<f4").tofile(os.path.join(d, "y.f32"))
    S.astype("<f4").tofile(os.path.join(d, "state_out.f32"))


if __name__ == "__main__":
    main()
