#!/usr/bin/python3
"""Draws the product page's comparison sheet, web/about/compare.png.

Five scenes are drawn here (no outside pictures, so the sheet can be rebuilt anywhere), blurred
and shrunk x4 as a stand-in for a soft small photo, enlarged x4 again by the two classic CPU
methods, and measured against the sharp original. Columns: the blurred input (shown enlarged by
pixel repetition), bicubic, Lanczos, the reference; each crop carries its PSNR and SSIM.

Needs Debian's python3-numpy, python3-pil and fonts-dejavu-core. Same packages, same bytes:
every random choice comes from fixed seeds.

Usage: scripts/make-compare-sheet.py [OUTPUT]   (default web/about/compare.png)
"""

import math
import pathlib
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

SCALE = 4                  # the upscaling factor under test
SUPERSAMPLE = 4            # scenes are drawn this much larger and averaged down, for clean edges
CROP_W, CROP_H = 212, 180  # shown crop; a multiple of SCALE both ways
CONTEXT = 16               # drawn beyond the crop on each side, so resampling borders stay out
SCENE_W, SCENE_H = CROP_W + 2 * CONTEXT, CROP_H + 2 * CONTEXT
BLUR_SIGMA = 1.4           # in reference pixels, before shrinking

SHEET_W, SHEET_H = 920, 1161
MARGIN_X, GAP_X = 18, 12
HEADER_Y, FIRST_ROW_Y, ROW_PITCH = 13, 36, 225
CAPTION_GAP, CAPTION_LINE = 6, 14

FONT_DIR = pathlib.Path('/usr/share/fonts/truetype/dejavu')
INK, MUTED, RULE = (24, 30, 29), (96, 108, 105), (214, 220, 218)


def font(name, size):
    return ImageFont.truetype(str(FONT_DIR / name), size)


def supersampled(background):
    size = (SCENE_W * SUPERSAMPLE, SCENE_H * SUPERSAMPLE)
    image = Image.new('RGB', size, background)
    return image, ImageDraw.Draw(image)


def shrink(pixels, factor):
    """Box-average an H x W x 3 float array by an integer factor."""
    h, w = pixels.shape[0] // factor, pixels.shape[1] // factor
    return pixels[:h * factor, :w * factor].reshape(h, factor, w, factor, 3).mean(axis=(1, 3))


def finish(image, grain=0.0, seed=0):
    """Average the supersampled drawing down to scene size, with optional fine grain."""
    pixels = shrink(np.asarray(image, dtype=np.float64), SUPERSAMPLE)
    if grain:
        rng = np.random.default_rng(seed)
        pixels += rng.normal(0.0, grain, pixels.shape[:2])[..., None]
    return np.clip(np.rint(pixels), 0, 255).astype(np.uint8)


# ---- Scenes --------------------------------------------------------------------------------

def scene_text():
    image, draw = supersampled((243, 239, 228))
    s = SUPERSAMPLE
    lines = [
        ('DejaVuSerif-Bold.ttf', 26, 'Чёткость ×4'),
        ('DejaVuSerif.ttf', 17, 'Фактура и контуры'),
        ('DejaVuSans.ttf', 13, 'Пять кадров: текст, кирпич,'),
        ('DejaVuSans.ttf', 13, 'листва, ткань и мира.'),
        ('DejaVuSansMono.ttf', 12, '0123456789 ABCDEFGH'),
        ('DejaVuSerif-Italic.ttf', 13, 'Детали снова в фокусе.'),
        ('DejaVuSans.ttf', 10, 'Съешь же ещё этих мягких булок.'),
    ]
    y = CONTEXT - 4
    for name, size, text in lines:
        assert font(name, size).getlength(text) <= CROP_W - 8, text
        draw.text((CONTEXT * s + 4 * s, y * s), text, fill=(28, 26, 24), font=font(name, size * s))
        y += size * 1.45 + 2
    draw.line([(CONTEXT * s, (y + 3) * s), ((SCENE_W - CONTEXT) * s, (y + 3) * s)],
              fill=(150, 40, 36), width=s)
    return finish(image)


def scene_bricks():
    rng = np.random.default_rng(2)
    image, draw = supersampled((176, 168, 152))
    s = SUPERSAMPLE
    brick_w, brick_h, mortar = 38, 15, 3
    for row in range(SCENE_H // (brick_h + mortar) + 2):
        offset = (row % 2) * (brick_w + mortar) // 2
        for col in range(-1, SCENE_W // (brick_w + mortar) + 2):
            x0 = col * (brick_w + mortar) - offset
            y0 = row * (brick_h + mortar)
            base = np.array([150, 62, 44]) + rng.integers(-22, 23, 3) + rng.integers(-18, 19)
            colour = tuple(int(v) for v in np.clip(base, 0, 255))
            draw.rectangle([x0 * s, y0 * s, (x0 + brick_w) * s - 1, (y0 + brick_h) * s - 1],
                           fill=colour)
            for _ in range(6):  # chips and stains
                cx, cy = x0 + rng.uniform(0, brick_w), y0 + rng.uniform(0, brick_h)
                r = rng.uniform(0.6, 2.2)
                shift = rng.integers(-40, 30)
                shade = tuple(int(v) for v in np.clip(np.array(colour) + shift, 0, 255))
                draw.ellipse([(cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s], fill=shade)
    return finish(image, grain=3.0, seed=12)


def scene_foliage():
    rng = np.random.default_rng(3)
    image, draw = supersampled((22, 38, 24))
    s = SUPERSAMPLE
    for _ in range(520):
        cx, cy = rng.uniform(0, SCENE_W), rng.uniform(0, SCENE_H)
        length, width = rng.uniform(9, 22), rng.uniform(3, 7)
        angle = rng.uniform(0, math.pi)
        green = rng.uniform(0.35, 1.0)
        colour = (int(40 + 70 * green * rng.uniform(0.4, 1)), int(70 + 130 * green),
                  int(30 + 40 * green))
        points = []
        for k in range(24):  # a pointed leaf: an ellipse pinched at both tips
            t = 2 * math.pi * k / 24
            u, v = math.cos(t) * length / 2, math.sin(t) * width / 2 * abs(math.cos(t / 2)) ** 0.3
            points.append(((cx + u * math.cos(angle) - v * math.sin(angle)) * s,
                           (cy + u * math.sin(angle) + v * math.cos(angle)) * s))
        draw.polygon(points, fill=colour)
        vein = tuple(min(255, c + 45) for c in colour)
        dx, dy = math.cos(angle) * length / 2, math.sin(angle) * length / 2
        draw.line([((cx - dx) * s, (cy - dy) * s), ((cx + dx) * s, (cy + dy) * s)],
                  fill=vein, width=max(1, s // 2))
    return finish(image)


def scene_fabric():
    # A twill-woven tartan: threads two pixels wide, the weave stepping diagonally.
    ss = SUPERSAMPLE
    h, w = SCENE_H * ss, SCENE_W * ss
    y, x = np.mgrid[0:h, 0:w] / ss
    sett = np.array([(30, 42, 92)] * 6 + [(20, 80, 52)] * 5 + [(176, 34, 38)] * 2
                    + [(20, 80, 52)] * 5 + [(236, 214, 120)] * 1, dtype=np.float64)
    thread = 2.0
    warp = sett[(x // thread).astype(int) % len(sett)]
    weft = sett[(y // thread).astype(int) % len(sett)]
    over = (((x // thread) + (y // thread)) // 2 % 2).astype(bool)[..., None]
    cloth = np.where(over, warp, weft)
    # Each thread is rounded: darker at its edges.
    across = np.where(over[..., 0], (x % thread) / thread, (y % thread) / thread)
    cloth *= (0.72 + 0.28 * np.sin(np.pi * across))[..., None]
    pixels = shrink(cloth, ss)
    return np.clip(np.rint(pixels), 0, 255).astype(np.uint8)


def scene_chart():
    image, draw = supersampled((250, 250, 248))
    s = SUPERSAMPLE
    ink = (18, 18, 20)
    cx, cy, radius = CONTEXT + 64, CONTEXT + CROP_H / 2, 60
    spokes = 36
    for k in range(spokes):  # Siemens star
        a0, a1 = 2 * math.pi * k / spokes, 2 * math.pi * (k + 0.5) / spokes
        draw.polygon([(cx * s, cy * s),
                      ((cx + radius * math.cos(a0)) * s, (cy + radius * math.sin(a0)) * s),
                      ((cx + radius * math.cos(a1)) * s, (cy + radius * math.sin(a1)) * s)],
                     fill=ink)
    draw.ellipse([(cx - radius) * s, (cy - radius) * s, (cx + radius) * s, (cy + radius) * s],
                 outline=ink, width=s)
    # Line-pair groups, finer to the bottom, horizontal and vertical.
    label = font('DejaVuSans.ttf', 8 * s)
    left, top = CONTEXT + 134, CONTEXT + 6
    for i, period in enumerate((6, 5, 4, 3.2, 2.6, 2.2)):
        y0, size = top + i * 29, 4 * period
        for k in range(4):
            x, y = left + k * period, y0 + k * period
            draw.rectangle([x * s, y0 * s, (x + period / 2) * s - 1, (y0 + size) * s - 1], fill=ink)
            draw.rectangle([(left + 28) * s, y * s, (left + 28 + size) * s - 1,
                            (y + period / 2) * s - 1], fill=ink)
        draw.text(((left + 56) * s, (y0 + size / 2 - 5) * s), f'{10 / period:.1f}', fill=ink,
                  font=label)
    return finish(image)


SCENES = [
    ('TEXT', scene_text),
    ('BRICKS', scene_bricks),
    ('FOLIAGE', scene_foliage),
    ('FABRIC', scene_fabric),
    ('STAR CHART', scene_chart),
]


# ---- Degradation, upscaling and measurement ------------------------------------------------

def gaussian_kernel(sigma, radius):
    t = np.arange(-radius, radius + 1, dtype=np.float64)
    k = np.exp(-t * t / (2 * sigma * sigma))
    return k / k.sum()


def convolve_separable(plane, kernel, mode):
    """Convolve a 2-D array along both axes; 'same' pads by edge repetition, 'valid' trims."""
    r = len(kernel) // 2
    if mode == 'same':
        plane = np.pad(plane, r, mode='edge')
    rows = sum(kernel[i] * plane[:, i:plane.shape[1] - 2 * r + i] for i in range(len(kernel)))
    return sum(kernel[i] * rows[i:rows.shape[0] - 2 * r + i, :] for i in range(len(kernel)))


def degrade(reference):
    """Blur, then shrink x4 by area averaging: the soft small photo an upscaler is given."""
    kernel = gaussian_kernel(BLUR_SIGMA, int(math.ceil(3 * BLUR_SIGMA)))
    pixels = reference.astype(np.float64)
    blurred = np.stack([convolve_separable(pixels[..., c], kernel, 'same') for c in range(3)], -1)
    return np.clip(np.rint(shrink(blurred, SCALE)), 0, 255).astype(np.uint8)


def enlarge(small, method):
    image = Image.fromarray(small).resize((SCENE_W, SCENE_H), method)
    return np.asarray(image)


def crop(pixels):
    return pixels[CONTEXT:CONTEXT + CROP_H, CONTEXT:CONTEXT + CROP_W]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def luma(pixels):
    return pixels.astype(np.float64) @ np.array([0.299, 0.587, 0.114])


def ssim(a, b):
    """Mean SSIM of the luma (Wang et al. 2004: 11-tap Gaussian window, sigma 1.5)."""
    x, y = luma(a), luma(b)
    window = gaussian_kernel(1.5, 5)
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2

    def mean(p):
        return convolve_separable(p, window, 'valid')

    mx, my = mean(x), mean(y)
    vx, vy, cxy = mean(x * x) - mx * mx, mean(y * y) - my * my, mean(x * y) - mx * my
    score = ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return float(score.mean())


# ---- The sheet -----------------------------------------------------------------------------

COLUMNS = [
    ('INPUT', 'BLURRED INPUT ×¼'),
    ('BICUBIC', 'BICUBIC ×4'),
    ('LANCZOS', 'LANCZOS ×4'),
    ('REFERENCE', 'SHARP REFERENCE'),
]


def column_x(i):
    return MARGIN_X + i * (CROP_W + GAP_X)


def measured_row(make):
    reference = make()
    small = degrade(reference)
    shown = {
        'INPUT': enlarge(small, Image.Resampling.NEAREST),
        'BICUBIC': enlarge(small, Image.Resampling.BICUBIC),
        'LANCZOS': enlarge(small, Image.Resampling.LANCZOS),
        'REFERENCE': reference,
    }
    truth = crop(reference)
    return [(key, crop(shown[key]), psnr(crop(shown[key]), truth), ssim(crop(shown[key]), truth))
            for key, _ in COLUMNS]


def caption(value_psnr, value_ssim):
    shown_psnr = '∞' if math.isinf(value_psnr) else f'{value_psnr:.2f} dB'
    return f'PSNR {shown_psnr}   SSIM {value_ssim:.3f}'


def build_sheet():
    sheet = Image.new('RGB', (SHEET_W, SHEET_H), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    head = font('DejaVuSans-Bold.ttf', 11)
    name_font, figure_font = font('DejaVuSans-Bold.ttf', 10), font('DejaVuSans.ttf', 10)
    for i, (_, title) in enumerate(COLUMNS):
        draw.text((column_x(i), HEADER_Y), title, fill=INK, font=head)
    draw.line([(MARGIN_X, FIRST_ROW_Y - 7), (SHEET_W - MARGIN_X, FIRST_ROW_Y - 7)], fill=RULE)

    report = []
    for row, (scene_name, make) in enumerate(SCENES):
        top = FIRST_ROW_Y + row * ROW_PITCH
        for i, (key, pixels, value_psnr, value_ssim) in enumerate(measured_row(make)):
            left = column_x(i)
            sheet.paste(Image.fromarray(pixels), (left, top))
            text_top = top + CROP_H + CAPTION_GAP
            draw.text((left, text_top), f'{scene_name} · {key}', fill=INK, font=name_font)
            draw.text((left, text_top + CAPTION_LINE), caption(value_psnr, value_ssim),
                      fill=MUTED, font=figure_font)
            report.append(f'{scene_name:<11} {key:<10} {caption(value_psnr, value_ssim)}')
    last_row = FIRST_ROW_Y + (len(SCENES) - 1) * ROW_PITCH
    last_bottom = last_row + CROP_H + CAPTION_GAP + 2 * CAPTION_LINE
    assert last_bottom <= SHEET_H - 8, last_bottom
    assert column_x(len(COLUMNS) - 1) + CROP_W == SHEET_W - MARGIN_X
    return sheet, report


def main():
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else 'web/about/compare.png')
    sheet, report = build_sheet()
    sheet.save(output, format='PNG', optimize=True)
    print('\n'.join(report))
    print(f'{output}: {sheet.width}x{sheet.height}, {output.stat().st_size} bytes')


if __name__ == '__main__':
    main()
