#!/usr/bin/python3
"""Writes a tiny Qwen 3.5 checkpoint (make_qwen35_checkpoint.py's "embed1" variant: float32,
1-bit tied embedding) whose mixers' and MLPs' output projections are scaled by DAMP, so that the
residual stream stays near the embedding of the latest token and the model often repeats it;
beside it the MTP sidecar of a head that predicts the token it is given. The head's drafts are
then accepted where the model repeats a token and rejected elsewhere.

usage: make_qwen35_mtp_fixture.py OUT_DIR SIDECAR [--vocab V] [--damp DAMP]
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_qwen35_checkpoint as hybrid  # noqa: E402

OUTPUTS = ("o_proj", "out_proj", "down_proj")


class Damped(hybrid.Checkpoint):
    damp = 0.5

    def proj(self, stem, out, k, std=None, embed=False, weight=None):
        if stem.endswith(OUTPUTS):
            if weight is None:
                weight = self.normal((out, k), std if std is not None else 1.0 / np.sqrt(k))
            weight = weight * np.float32(self.damp)
        super().proj(stem, out, k, std=std, embed=embed, weight=weight)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    out, sidecar, args = argv[1], argv[2], argv[3:]
    vocab = int(args[args.index("--vocab") + 1]) if "--vocab" in args else hybrid.VOCAB
    if "--damp" in args:
        Damped.damp = float(args[args.index("--damp") + 1])
    seed = 61
    ckpt = Damped("embed1", seed, vocab)
    ckpt.write(out)
    hybrid.write_mtp_sidecar(ckpt, sidecar, "repeat", seed)


if __name__ == "__main__":
    main(sys.argv)
