#!/usr/bin/python3
"""The torch side of quon_train_loss: the same logits, tokens, mask and teacher span, built from
the same integer formulas; each "run" line on standard input times one combined loss with its
gradient and answers with the seconds taken. usage: quon_train_loss_torch.py ROWS VOCAB THREADS"""
import sys
import time

import torch


def main():
    rows, vocab, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    i = torch.arange(rows * vocab, dtype=torch.int64)
    x0 = ((((i * 2654435761) % 4294967296) >> 8).to(torch.float32) / 16777216.0 * 8.0 - 4.0)
    x0 = x0.reshape(rows, vocab)
    t = torch.arange(rows, dtype=torch.int64)
    tokens = (t * 7919) % vocab
    mask = (t[:-1] % 5 != 0).to(torch.float32)
    pos = torch.nonzero(mask).flatten()
    count = pos.numel()
    p_ids = torch.arange(count * 32, dtype=torch.int64)
    ids = ((p_ids * 104729) % vocab).reshape(count, 32)
    prob = torch.full((count, 32), 1.0 / 32)
    weight = torch.ones(count)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        x = x0.clone().requires_grad_(True)
        start = time.perf_counter()
        lp = torch.log_softmax(x, -1)
        ce = -(lp[torch.arange(rows - 1), tokens[1:]] * mask).sum() / mask.sum()
        s = torch.gather(lp[pos], 1, ids)
        kd = -(weight * (prob * s).sum(-1)).sum() / weight.sum()
        (ce + kd).backward()
        _ = float(x.grad[0, 0])
        print("%.6f %.6f" % (time.perf_counter() - start, float(ce + kd)), flush=True)


if __name__ == "__main__":
    main()
