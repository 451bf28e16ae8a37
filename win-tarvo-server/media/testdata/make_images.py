"""Test images made with ImageMagick and PIL, and their pixels as PIL decodes them.

Usage: make_images.py DIR. Writes the images into DIR, one raw file per decoded frame (straight
RGBA converted to premultiplied RGBA, rows top to bottom), resized references made with PIL's
BOX filter over premultiplied pixels, and manifest.json describing them.
"""
import json
import os
import subprocess
import sys

from PIL import Image, ImageOps, ImageSequence

out = sys.argv[1]


def magick(*args):
    subprocess.run(["convert", *args], check=True, cwd=out)


# PNG with alpha, grey and palette; a progressive JPEG; a ten-frame GIF; an animated and a still
# lossless WebP.
magick("-size", "40x30", "gradient:red-blue", "(", "-size", "40x30", "gradient:white-black", ")",
       "-alpha", "off", "-compose", "CopyOpacity", "-composite", "PNG32:alpha.png")
magick("-size", "33x21", "gradient:white-gray20", "-colorspace", "Gray", "-depth", "8",
       "-define", "png:color-type=0", "grey.png")
magick("-size", "30x20", "gradient:orange-teal", "-colors", "12", "PNG8:palette.png")
magick("-size", "64x48", "gradient:yellow-navy", "-interlace", "Plane", "-quality", "90",
       "progressive.jpg")
colours = ["red", "green", "blue", "yellow", "cyan", "magenta", "white", "gray40", "orange",
           "purple"]
# Every frame differs from the one before it at every edge, so the encoders store whole frames.
frames = []
for i, c in enumerate(colours):
    frames += ["(", "-size", "24x16", f"gradient:{c}-{colours[(i + 3) % len(colours)]}", ")"]
magick(*frames, "-loop", "0", "anim.gif")
magick(*frames[:30], "-define", "webp:lossless=true", "-loop", "0", "anim.webp")
magick("alpha.png", "-define", "webp:lossless=true", "-define", "webp:exact=true", "still.webp")


# CMYK JPEGs as image editors write them (Adobe marker, inverted values): plain CMYK from PIL,
# YCCK from ImageMagick.
magick("-size", "48x32", "gradient:orange-teal", "cmyk-src.png")
Image.open(os.path.join(out, "cmyk-src.png")).convert("CMYK").save(
    os.path.join(out, "cmyk.jpg"), quality=95)
magick("cmyk-src.png", "-colorspace", "CMYK", "-quality", "95", "ycck.jpg")

# A JPEG stored 40 x 30 with each EXIF orientation: the reference is the picture turned as the
# tag says.
magick("-size", "40x30", "gradient:red-blue", "(", "-size", "40x30", "gradient:yellow-black",
       "-rotate", "90", "-resize", "40x30!", ")", "-compose", "Multiply", "-composite",
       "orient-src.png")
for o in range(2, 9):
    exif = Image.Exif()
    exif[0x0112] = o
    Image.open(os.path.join(out, "orient-src.png")).convert("RGB").save(
        os.path.join(out, f"orient{o}.jpg"), quality=95, exif=exif.tobytes())

# 16-bit PNGs as array libraries write them: no gAMA, sRGB or cHRM chunk. Each sample is
# 257 x an 8-bit value, so the 8-bit reading is exact.
def png16(name, w, h, channels, sample):
    import struct
    import zlib
    raw = b"".join(
        b"\0" + b"".join(struct.pack(">H", 257 * sample(x, y, c)) for x in range(w)
                         for c in range(channels)) for y in range(h))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    colour = {1: 0, 3: 2}[channels]
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, colour, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    eight = bytes(sample(x, y, c) if c < channels else 255 for y in range(h) for x in range(w)
                  for c in range(4)) if channels == 3 else bytes(
        v for y in range(h) for x in range(w) for v in (sample(x, y, 0),) * 3 + (255,))
    with open(os.path.join(out, name + ".0.rgba"), "wb") as f:
        f.write(eight)


png16("rgb16.png", 23, 17, 3, lambda x, y, c: (x * 11 + y * 7 + c * 60) % 256)
png16("grey16.png", 19, 13, 1, lambda x, y, c: (x * 13 + y * 5) % 256)

# JPEGs cut half-way: a baseline photo and the progressive one.
magick("-size", "640x480", "plasma:fractal", "-seed", "3", "-quality", "90", "photo.jpg")
for name in ["photo.jpg", "progressive.jpg"]:
    with open(os.path.join(out, name), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "cut-" + name), "wb") as f:
        f.write(data[:len(data) // 2])


def premultiplied(im):
    return im.convert("RGBA").convert("RGBa")


manifest = {"frames": [], "counts": {}, "resize": []}
for name, tol in [("alpha.png", 0), ("grey.png", 0), ("palette.png", 0),
                  ("progressive.jpg", 1), ("anim.gif", 0), ("anim.webp", 0), ("still.webp", 0)]:
    im = Image.open(os.path.join(out, name))
    n = 0
    for i, frame in enumerate(ImageSequence.Iterator(im)):
        p = premultiplied(frame)
        raw = f"{name}.{i}.rgba"
        with open(os.path.join(out, raw), "wb") as f:
            f.write(p.tobytes())
        manifest["frames"].append(
            {"file": name, "index": i, "w": p.width, "h": p.height, "raw": raw, "tol": tol})
        n += 1
    manifest["counts"][name] = n

for name, tol in [("cmyk.jpg", 1), ("ycck.jpg", 1)] + [(f"orient{o}.jpg", 1) for o in range(2, 9)]:
    p = premultiplied(ImageOps.exif_transpose(Image.open(os.path.join(out, name))))
    raw = f"{name}.0.rgba"
    with open(os.path.join(out, raw), "wb") as f:
        f.write(p.tobytes())
    manifest["frames"].append(
        {"file": name, "index": 0, "w": p.width, "h": p.height, "raw": raw, "tol": tol})
    manifest["counts"][name] = 1
# The 16-bit files' references are the 8-bit values they were written from (PIL reads 16-bit
# RGB by its high bytes, the same values, and 16-bit grey only as integers).
assert Image.open(os.path.join(out, "rgb16.png")).convert("RGBA").tobytes() == open(
    os.path.join(out, "rgb16.png.0.rgba"), "rb").read()
for name, w, h in [("rgb16.png", 23, 17), ("grey16.png", 19, 13)]:
    manifest["frames"].append(
        {"file": name, "index": 0, "w": w, "h": h, "raw": name + ".0.rgba", "tol": 1})
    manifest["counts"][name] = 1

# A smooth 200 x 150 picture with alpha, shrunk by whole and fractional ratios.
magick("-size", "200x150", "gradient:gold-darkgreen", "(", "-size", "200x150",
       "gradient:white-gray30", ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite",
       "PNG32:big.png")
big = premultiplied(Image.open(os.path.join(out, "big.png")))
with open(os.path.join(out, "big.rgba"), "wb") as f:
    f.write(big.tobytes())
for w, h in [(100, 75), (50, 30), (84, 56), (56, 28)]:
    r = big.resize((w, h), Image.BOX)
    raw = f"big.{w}x{h}.rgba"
    with open(os.path.join(out, raw), "wb") as f:
        f.write(r.tobytes())
    manifest["resize"].append({"w": w, "h": h, "raw": raw})

with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(manifest, f)
