"""Float64 NumPy model of the mask network, read straight from a safetensors file."""

import math

import numpy as np

from safetensors_file import read_parts

MODEL_DIM = 384
HEADS = 8
HEAD_DIM = 64
LAYER_PAIRS = 8
ESTIMATORS = (0, 1, 3)

DTYPES = {"F32": "<f4", "F16": "<f2", "F64": "<f8", "I32": "<i4", "I64": "<i8"}


def read_safetensors(path):
    """Every tensor of the file as float64, by name."""
    header, data = read_parts(path)
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = np.frombuffer(data[begin:end], dtype=DTYPES[entry["dtype"]])
        tensors[name] = raw.astype(np.float64).reshape(entry["shape"])
    return tensors


def band_widths():
    runs = [(24, 2), (12, 4), (8, 12), (8, 24), (8, 48), (1, 128), (1, 129)]
    return [width for count, width in runs for _ in range(count)]


def rms_norm(x, gamma):
    norm = np.sqrt(np.sum(x * x, axis=-1, keepdims=True))
    return x / np.maximum(norm, 1e-12) * math.sqrt(x.shape[-1]) * gamma


_erf = np.vectorize(math.erf, otypes=[np.float64])


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def linear(x, weight, bias=None):
    # As one 2-D product: NumPy's stacked matmul skips BLAS.
    y = (x.reshape(-1, x.shape[-1]) @ weight.T).reshape(*x.shape[:-1], weight.shape[0])
    return y if bias is None else y + bias


def rope(x):
    """Rotates adjacent pairs (2i, 2i+1) of the last axis by l * 10000^(-i/32), l along axis -2."""
    length, dim = x.shape[-2], x.shape[-1]
    inverse = 10000.0 ** (-np.arange(dim // 2) / (dim // 2))
    angle = np.arange(length)[:, None] * inverse[None, :]
    cos, sin = np.cos(angle), np.sin(angle)
    even, odd = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = even * cos - odd * sin
    out[..., 1::2] = even * sin + odd * cos
    return out


def softmax(s):
    e = np.exp(s - s.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def attention(x, w, prefix):
    # Sequences in groups, so the float64 scores stay near half a gigabyte
    # even for 1101-frame sequences.
    group = max(1, int(0.5e9 // (8 * HEADS * x.shape[1] ** 2)))
    return np.concatenate([attention_of_sequences(x[i:i + group], w, prefix)
                           for i in range(0, len(x), group)])


def attention_of_sequences(x, w, prefix):
    n, length, _ = x.shape
    h = rms_norm(x, w[prefix + "norm.gamma"])
    qkv = linear(h, w[prefix + "to_qkv.weight"]).reshape(n, length, 3, HEADS, HEAD_DIM)
    q, k, v = (qkv[:, :, s].transpose(0, 2, 1, 3) for s in range(3))  # [n, heads, L, 64]
    q, k = rope(q), rope(k)
    o = softmax(q @ k.transpose(0, 1, 3, 2) * 0.125) @ v
    gate = 1.0 / (1.0 + np.exp(-linear(h, w[prefix + "to_gates.weight"], w[prefix + "to_gates.bias"])))
    o = o * gate.transpose(0, 2, 1)[..., None]
    merged = o.transpose(0, 2, 1, 3).reshape(n, length, HEADS * HEAD_DIM)
    return linear(merged, w[prefix + "to_out.0.weight"])


def feed_forward(x, w, prefix):
    h = rms_norm(x, w[prefix + "net.0.gamma"])
    u = gelu(linear(h, w[prefix + "net.1.weight"], w[prefix + "net.1.bias"]))
    return linear(u, w[prefix + "net.4.weight"], w[prefix + "net.4.bias"])


def block(x, w, prefix):
    x = x + attention(x, w, prefix + ".layers.0.0.")
    return x + feed_forward(x, w, prefix + ".layers.0.1.")


def band_features(chunk, w):
    features, start = [], 0
    for j, width in enumerate(band_widths()):
        values = chunk[..., start:start + 4 * width]
        prefix = f"band_split.to_features.{j}."
        x = rms_norm(values, w[prefix + "0.gamma"])
        features.append(linear(x, w[prefix + "1.weight"], w[prefix + "1.bias"]))
        start += 4 * width
    return np.stack(features, axis=2)  # [B, T, F, 384]


def mask(h, w, estimator):
    slices = []
    for j in range(h.shape[2]):
        prefix = f"mask_estimators.{estimator}.to_freqs.{j}.0."
        y = np.tanh(linear(h[:, :, j], w[prefix + "0.weight"], w[prefix + "0.bias"]))
        y = linear(y, w[prefix + "2.weight"], w[prefix + "2.bias"])
        values, gates = np.split(y, 2, axis=-1)
        slices.append(values / (1.0 + np.exp(-gates)))
    return np.concatenate(slices, axis=-1)


def forward(chunk, w, estimators=ESTIMATORS, layer_pairs=LAYER_PAIRS):
    """[B, T, 4100] chunk -> [len(estimators), T, 4100] masks, B = 1, through
    the first `layer_pairs` transformer layer pairs."""
    z = band_features(np.asarray(chunk, dtype=np.float64), w)
    b, t, f, d = z.shape
    for i in range(layer_pairs):
        frames = z.transpose(0, 2, 1, 3).reshape(b * f, t, d)
        frames = block(frames, w, f"layers.{i}.0")
        bands = frames.reshape(b, f, t, d).transpose(0, 2, 1, 3).reshape(b * t, f, d)
        z = block(bands, w, f"layers.{i}.1").reshape(b, t, f, d)
    h = rms_norm(z, w["final_norm.gamma"])
    return np.stack([mask(h, w, k) for k in estimators], axis=1)[0]
