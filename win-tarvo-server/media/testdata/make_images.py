"""Test images made with ImageMagick, and their pixels as PIL decodes them.

Usage: make_images.py DIR. Writes the images into DIR, one raw file per decoded frame (straight
RGBA converted to premultiplied RGBA, rows top to bottom), resized references made with PIL's
BOX filter over premultiplied pixels, and manifest.json describing them.
"""
import json
import os
import subprocess
import sys

from PIL import Image, ImageSequence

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
