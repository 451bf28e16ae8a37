"""Fixtures of the speech tests and an independent torch transcription.

  speech_ref.py fixtures DIR   spoken WAVs (espeak-ng, sox), a generated speech model with its
                               vocabulary (kept while this script is unchanged) and ref.safetensors
                               with features, encoder and decoder results of the torch transcription.

The model has the fixed sizes of the server's loader (24 layers of width 1024, 8 heads of 128,
kernel 9, 256 subsampling channels, LSTM 640, 8198 classes) and small free widths (feed-forward,
joint and embedding), stored as bfloat16.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F

D, HEADS, DK, KERNEL, CH, LSTM_H, CLASSES = 1024, 8, 128, 9, 256, 640, 8198
FF, EMB, JOINT, MELS, LAYERS = 64, 32, 32, 80, 24
BLANK = CLASSES - 7
DURATIONS = [0, 1, 2, 3, 4, 5]
SENTENCE = "the quick brown fox jumps over the lazy dog"


# ---------------------------------------------------------------- safetensors
def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if t.dtype == torch.bfloat16:
            raw, dt = t.view(torch.int16).numpy().tobytes(), "BF16"
        else:
            raw, dt = t.to(torch.float32).numpy().tobytes(), "F32"
        header[name] = {"dtype": dt, "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        a, b = e["data_offsets"]
        if e["dtype"] == "BF16":
            t = torch.frombuffer(bytearray(data[a:b]), dtype=torch.int16).view(torch.bfloat16)
        else:
            t = torch.frombuffer(bytearray(data[a:b]), dtype=torch.float32)
        out[name] = t.reshape(e["shape"]).to(torch.float32)
    return out


# ---------------------------------------------------------------- the model
def make_model(path):
    g = torch.Generator().manual_seed(104)

    def rnd(*shape, scale=None):
        fan_in = shape[-1] if scale is None else None
        s = scale if scale is not None else 1.0 / np.sqrt(fan_in)
        return (torch.randn(*shape, generator=g) * s).to(torch.bfloat16)

    def ones_ish(n):
        return (1.0 + 0.1 * torch.randn(n, generator=g)).to(torch.bfloat16)

    t = {}
    p = "encoder.pre_encode."
    t[p + "conv.0.weight"] = rnd(CH, 3, 3, MELS, scale=1.0 / np.sqrt(9 * MELS))
    for k in (2, 5):
        t[p + f"conv.{k}.weight"] = rnd(CH, 3, 3, 1, scale=1.0 / 3.0)
    for k in (3, 6):
        t[p + f"conv.{k}.weight"] = rnd(CH, 1, 1, CH, scale=1.0 / np.sqrt(CH))
    for k in (0, 2, 3, 5, 6):
        t[p + f"conv.{k}.bias"] = rnd(CH, scale=0.1)
    t[p + "out.weight"] = rnd(CH, D, scale=1.0 / np.sqrt(CH))
    t[p + "out.bias"] = rnd(D, scale=0.1)
    for i in range(LAYERS):
        p = f"encoder.layers.{i}."
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            t[p + n + ".weight"] = ones_ish(D)
            t[p + n + ".bias"] = rnd(D, scale=0.1)
        for f in ("feed_forward1", "feed_forward2"):
            t[p + f + ".linear1.weight"] = rnd(FF, D)
            t[p + f + ".linear2.weight"] = rnd(D, FF)
        for n in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
            t[p + "self_attn." + n + ".weight"] = rnd(D, D)
        t[p + "self_attn.pos_bias_u"] = rnd(HEADS, DK, scale=0.1)
        t[p + "self_attn.pos_bias_v"] = rnd(HEADS, DK, scale=0.1)
        t[p + "conv.pointwise_conv1.weight"] = rnd(2 * D, 1, D)
        t[p + "conv.depthwise_conv.weight"] = rnd(D, KERNEL, 1, scale=1.0 / 3.0)
        t[p + "conv.batch_norm.weight"] = ones_ish(D)
        t[p + "conv.batch_norm.bias"] = rnd(D, scale=0.1)
        t[p + "conv.batch_norm.running_mean"] = rnd(D, scale=0.1)
        t[p + "conv.batch_norm.running_var"] = (0.5 + torch.rand(D, generator=g)).to(torch.bfloat16)
        t[p + "conv.pointwise_conv2.weight"] = rnd(D, 1, D)
    t["decoder.prediction.embed.weight"] = rnd(BLANK + 1, EMB, scale=1.0)
    for l, width in ((0, EMB), (1, LSTM_H)):
        p = f"decoder.prediction.dec_rnn.lstm.{l}."
        t[p + "Wx"] = rnd(width, 4 * LSTM_H, scale=1.0 / np.sqrt(width))
        t[p + "Wh"] = rnd(LSTM_H, 4 * LSTM_H, scale=1.0 / np.sqrt(LSTM_H))
        t[p + "bias"] = rnd(4 * LSTM_H, scale=0.1)
    t["joint.enc.weight"] = rnd(D, JOINT, scale=1.0 / np.sqrt(D))
    t["joint.enc.bias"] = rnd(JOINT, scale=0.1)
    t["joint.pred.weight"] = rnd(LSTM_H, JOINT, scale=1.0 / np.sqrt(LSTM_H))
    t["joint.pred.bias"] = rnd(JOINT, scale=0.1)
    t["joint.joint_net.2.weight"] = rnd(JOINT, CLASSES, scale=1.0)
    t["joint.joint_net.2.bias"] = rnd(CLASSES, scale=0.1)
    write_safetensors(path, t)
    # Pieces: a few specials, then words with the boundary mark and bare word pieces.
    letters = "abcdefghijklmnopqrstuvwxyz"
    pieces = ["<unk>", "<pad>", "<|nospeech|>", '"', "\\"]
    while len(pieces) < BLANK:
        k = len(pieces)
        word = letters[k % 26] + letters[(k // 26) % 26] + letters[(k // 676) % 26]
        pieces.append("\u2581" + word if k % 3 == 0 else word)
    with open(os.path.join(os.path.dirname(path), "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(pieces) + "\n")


# ---------------------------------------------------------------- features
def hanning(n):
    k = np.arange(n, dtype=np.float32)
    return (np.float32(0.5) * (np.float32(1) - np.cos(k * np.float32(6.2831855 / n)))).astype(np.float32)


def mel_bank(rate=16000, n_fft=512, n_mels=MELS):
    r = np.float32(rate)
    bins = n_fft // 2 + 1
    top = np.float32(2595) * np.log10(np.float32(1) + (np.float32(0.5) * r) / np.float32(700))
    i = np.arange(n_mels + 2, dtype=np.float32)
    f = np.float32(700) * (np.power(np.float32(10), (i * top / np.float32(n_mels + 1)) / np.float32(2595)) - 1)
    u = (r / np.float32(n_fft)) * np.arange(bins, dtype=np.float32)
    bank = np.zeros((n_mels, bins), np.float32)
    for b in range(n_mels):
        l, c, rr = f[b], f[b + 1], f[b + 2]
        up = (u - l) / (c - l)
        down = (rr - u) / (rr - c)
        w = np.where((l <= u) & (u <= c), up, np.where((c < u) & (u <= rr), down, 0))
        bank[b] = w * (np.float32(2) / (rr - l))
    return bank.astype(np.float32)


def features(x, rate=16000, n_fft=512):
    x = x.astype(np.float32)
    y = np.concatenate([x[:1], x[1:] - np.float32(0.97) * x[:-1]]).astype(np.float32)
    win, hop = int(0.025 * rate), int(0.01 * rate)
    w = np.concatenate([hanning(win), np.zeros(n_fft - win, np.float32)])
    p = n_fft // 2
    padded = np.concatenate([y[1:1 + p], y, y[len(y) - p - 1:len(y) - 1]])
    frames = (hop + len(padded) - n_fft) // hop
    fr = np.stack([padded[i * hop:i * hop + n_fft] for i in range(frames)]) * w
    spec = np.fft.rfft(fr.astype(np.float64), axis=-1)
    power = (np.abs(spec) ** 2).astype(np.float64)
    e = mel_bank(rate, n_fft).astype(np.float64) @ power.T
    lg = np.log(e + 1e-5)
    mu = lg.mean(axis=1, keepdims=True)
    sd = np.sqrt(((lg - mu) ** 2).mean(axis=1, keepdims=True))
    return ((lg - mu) / (sd + 1e-5)).T[None].astype(np.float32)


# ---------------------------------------------------------------- encoder
def pos_table(length, d=D):
    pos = torch.arange(length - 1, -length, -1, dtype=torch.float32)[:, None]
    c = np.float32(-np.log(10000.0) / d)
    freq = torch.exp(torch.tensor(c) * torch.arange(0, d, 2, dtype=torch.float32))
    ang = pos * freq
    return torch.cat([torch.sin(ang), torch.cos(ang)], dim=-1)[None]


def ln(x, w, b):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * w + b


def subsample(x, W):
    p = "encoder.pre_encode."
    h = x[:, None].permute(0, 3, 1, 2)  # (B, 1, T, F) channels-last -> NCHW
    def conv(h, k, stride, pad, groups):
        w = W[p + f"conv.{k}.weight"].permute(0, 3, 1, 2)
        return F.conv2d(h, w, W[p + f"conv.{k}.bias"], stride=stride, padding=pad, groups=groups)
    h = torch.relu(conv(h, 0, 2, 1, 1))
    for dw, pw in ((2, 3), (5, 6)):
        h = torch.relu(conv(conv(h, dw, 2, 1, CH), pw, 1, 0, 1))
    h = h.permute(0, 2, 3, 1)  # back to (B, H, W, C)
    b, d1, d2, d3 = h.shape
    h = h.transpose(1, 2).reshape(b, d2, d1 * d3)
    return h @ W[p + "out.weight"] + W[p + "out.bias"]


def rel_attention(x, P, W, p):
    B, T, _ = x.shape
    q = (x @ W[p + "linear_q.weight"].T).view(B, T, HEADS, DK)
    k = (x @ W[p + "linear_k.weight"].T).view(B, T, HEADS, DK).transpose(1, 2)
    v = (x @ W[p + "linear_v.weight"].T).view(B, T, HEADS, DK).transpose(1, 2)
    pp = (P @ W[p + "linear_pos.weight"].T).view(1, -1, HEADS, DK).transpose(1, 2)
    qu = (q + W[p + "pos_bias_u"]).transpose(1, 2)
    qv = (q + W[p + "pos_bias_v"]).transpose(1, 2)
    content = qu @ k.transpose(-1, -2)
    # Row of offset t - s is (T - 1) - (t - s).
    t_idx = torch.arange(T)[:, None]
    s_idx = torch.arange(T)[None, :]
    rows = (T - 1) - (t_idx - s_idx)
    pos_all = qv @ pp.transpose(-1, -2)  # (B, H, T, 2T - 1)
    position = torch.gather(pos_all, 3, rows.expand(B, HEADS, T, T))
    scale = np.float32(0.088388346)
    att = torch.softmax(scale * content + scale * position, dim=-1)
    o = (att @ v).transpose(1, 2).reshape(B, T, D)
    return o @ W[p + "linear_out.weight"].T


def conv_module(x, W, p):
    h = x.transpose(1, 2)
    h = F.conv1d(h, W[p + "pointwise_conv1.weight"].permute(0, 2, 1))
    a, gate = h[:, :D], h[:, D:]
    h = a * torch.sigmoid(gate)
    h = F.conv1d(h, W[p + "depthwise_conv.weight"].permute(0, 2, 1), padding=KERNEL // 2, groups=D)
    h = h.transpose(1, 2)
    h = (h - W[p + "batch_norm.running_mean"]) / torch.sqrt(W[p + "batch_norm.running_var"] + 1e-5)
    h = h * W[p + "batch_norm.weight"] + W[p + "batch_norm.bias"]
    h = F.silu(h).transpose(1, 2)
    return F.conv1d(h, W[p + "pointwise_conv2.weight"].permute(0, 2, 1)).transpose(1, 2)


def block(x, P, W, i):
    p = f"encoder.layers.{i}."
    def n(name, h):
        return ln(h, W[p + name + ".weight"], W[p + name + ".bias"])
    def ff(name, h):
        return F.silu(h @ W[p + name + ".linear1.weight"].T) @ W[p + name + ".linear2.weight"].T
    x = x + 0.5 * ff("feed_forward1", n("norm_feed_forward1", x))
    x = x + rel_attention(n("norm_self_att", x), P, W, p + "self_attn.")
    x = x + conv_module(n("norm_conv", x), W, p + "conv.")
    x = x + 0.5 * ff("feed_forward2", n("norm_feed_forward2", x))
    return n("norm_out", x)


# ---------------------------------------------------------------- decoder
def lstm_step(x, state, W):
    out = []
    for l in range(2):
        p = f"decoder.prediction.dec_rnn.lstm.{l}."
        h, c = state[l]
        if l == 0:
            # The embedding rows and the weights are bfloat16: their product and its sum with the
            # bias are rounded to bfloat16, as the array framework keeps the operands' dtype.
            bf = lambda a: a.to(torch.bfloat16).to(torch.float32)
            gates = bf(bf(x @ W[p + "Wx"]) + W[p + "bias"]) + h @ W[p + "Wh"]
        else:
            gates = x @ W[p + "Wx"] + W[p + "bias"] + h @ W[p + "Wh"]
        i, f, gg, o = gates.split(LSTM_H, dim=-1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(gg)
        h = torch.sigmoid(o) * torch.tanh(c)
        out.append((h, c))
        x = h
    return x, out


def joint(frame, g, W):
    e = frame @ W["joint.enc.weight"] + W["joint.enc.bias"]
    p = g @ W["joint.pred.weight"] + W["joint.pred.bias"]
    return torch.relu(e + p) @ W["joint.joint_net.2.weight"] + W["joint.joint_net.2.bias"]


def tdt(enc, W):
    T = enc.shape[1]
    state = [(torch.zeros(1, LSTM_H), torch.zeros(1, LSTM_H)) for _ in range(2)]
    last, t, zeros, tokens = -1, 0, 0, []
    while t < T:
        x = torch.zeros(1, EMB) if last < 0 else W["decoder.prediction.embed.weight"][last][None]
        g, state = lstm_step(x, state, W)
        logits = joint(enc[0, t][None], g, W)[0]
        tok = int(torch.argmax(logits[:BLANK + 1]))
        skip = DURATIONS[int(torch.argmax(logits[BLANK + 1:]))]
        if tok != BLANK:
            tokens.append((tok, t, skip))
            last = tok
        t += skip
        if skip:
            zeros = 0
        else:
            zeros += 1
            if zeros >= 10:
                t, zeros = t + 1, 0
    return tokens


def decode_text(ids, vocab):
    out = ""
    for i in ids:
        if i < 0 or i >= len(vocab):
            continue
        piece = vocab[i]
        if len(piece.encode()) >= 4 and piece.startswith("<|") and piece.endswith("|>"):
            continue
        if piece in ("<unk>", "<pad>"):
            continue
        if len(piece.encode()) >= 3:
            piece = piece.replace("\u2581", " ")
        out += piece
    return out


# ---------------------------------------------------------------- fixtures
def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) * np.float32(1.0 / 32768)


def transcribe_ref(model_dir, wav):
    W = read_safetensors(os.path.join(model_dir, "model.safetensors"))
    vocab = open(os.path.join(model_dir, "vocab.txt"), encoding="utf-8").read().split("\n")[:-1]
    x = read_wav(wav)
    feats = torch.from_numpy(features(x))
    with torch.no_grad():
        sub = subsample(feats, W)
        T = sub.shape[1]
        table = pos_table(max(T, 8))
        c = table.shape[1] // 2
        P = table[:, c - T + 1:c + T]
        h = sub
        block0 = None
        for i in range(LAYERS):
            h = block(h, P, W, i)
            if i == 0:
                block0 = h
        tokens = tdt(h, W)
        state = [(torch.zeros(1, LSTM_H), torch.zeros(1, LSTM_H)) for _ in range(2)]
        g1, state = lstm_step(torch.zeros(1, EMB), state, W)
        g2, state = lstm_step(W["decoder.prediction.embed.weight"][5][None], state, W)
        j1 = joint(h[0, 0][None], g1, W)
    text = decode_text([t[0] for t in tokens], vocab)
    return {"features": feats, "subsampled": sub, "block0": block0, "encoded": h,
            "lstm_g1": g1, "lstm_g2": g2, "joint1": j1,
            "tokens": torch.tensor([[t[0], t[1], t[2]] for t in tokens], dtype=torch.float32).reshape(-1, 3)}, text


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    # Test processes start side by side: one makes the fixtures, the others wait for it.
    import fcntl
    with open(os.path.join(out, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        make_fixtures(out)


def make_fixtures(out):
    stamp = hashlib.sha256(open(__file__, "rb").read()).hexdigest()
    stamp_path = os.path.join(out, "stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        return
    raw = os.path.join(out, "spoken_raw.wav")
    run(["espeak-ng", "-w", raw, SENTENCE])
    run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", os.path.join(out, "spoken_16k.wav")])
    run(["sox", raw, "-r", "8000", "-c", "2", "-b", "16", os.path.join(out, "spoken_8k_stereo.wav")])
    run(["sox", raw, "-r", "44100", "-c", "2", "-b", "16", os.path.join(out, "spoken_44k_stereo.wav")])
    run(["espeak-ng", "-w", raw, "hello"])
    run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", os.path.join(out, "short_16k.wav")])
    model_dir = os.path.join(out, "model")
    os.makedirs(model_dir, exist_ok=True)
    make_model(os.path.join(model_dir, "model.safetensors"))
    ref, text = transcribe_ref(model_dir, os.path.join(out, "short_16k.wav"))
    ref["samples_16k"] = torch.from_numpy(read_wav(os.path.join(out, "spoken_16k.wav")))
    ref["features_spoken"] = torch.from_numpy(features(read_wav(os.path.join(out, "spoken_16k.wav"))))
    import torchaudio
    bank = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, MELS, 16000, norm="slaney", mel_scale="htk")
    ref["torchaudio_bank"] = bank.T.contiguous()
    ref["pos_4_3"] = pos_table(3, 4)
    write_safetensors(os.path.join(out, "ref.safetensors"), ref)
    with open(os.path.join(out, "ref.json"), "w", encoding="utf-8") as f:
        json.dump({"text": text}, f, ensure_ascii=False)
    with open(stamp_path, "w") as f:
        f.write(stamp)


def bench(wav, model_dir, threads):
    """Times of one torch transcription of `wav` as JSON: features, encoder, decoding."""
    import time
    torch.set_num_threads(threads)
    W = read_safetensors(os.path.join(model_dir, "model.safetensors"))
    x = read_wav(wav)
    t0 = time.perf_counter()
    feats = torch.from_numpy(features(x))
    t1 = time.perf_counter()
    with torch.no_grad():
        h = subsample(feats, W)
        T = h.shape[1]
        table = pos_table(max(T, 8))
        c = table.shape[1] // 2
        P = table[:, c - T + 1:c + T]
        for i in range(LAYERS):
            h = block(h, P, W, i)
        t2 = time.perf_counter()
        tdt(h, W)
        t3 = time.perf_counter()
    print(json.dumps({"features": t1 - t0, "encoder": t2 - t1, "decoder": t3 - t2}))


if __name__ == "__main__":
    if sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
    elif sys.argv[1] == "bench":
        bench(sys.argv[2], sys.argv[3], int(sys.argv[4]))
