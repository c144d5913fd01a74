#!/usr/bin/env python3
"""Draws the avatar and object sprite sheets as SVG and turns them into WebP for
web/public/assets (needs rsvg-convert and cwebp: librsvg2-bin, webp).
Run from web/: python3 design/make-sprites.py"""
import subprocess, tempfile, os

CELL = 64
# Body colour, darker outline, accessory.
AVATARS = [
    ("#7fb7a4", "#4f8f7a", "leaf"),
    ("#f0b98d", "#c98558", "ears"),
    ("#9fb4e0", "#6b82b8", "hat"),
    ("#e9a3b5", "#c06f86", "bow"),
    ("#c7b2e3", "#8f76b5", "antenna"),
    ("#f1d27b", "#c4a344", "sprout"),
    ("#a7d3e6", "#5e9ab3", "cap"),
    ("#d9c3a5", "#a58a66", "ears2"),
]

def avatar(i, fill, line, extra):
    x = i * CELL
    parts = [f'<g transform="translate({x},0)">']
    acc = {
        "leaf": f'<path d="M32 9c6-6 14-5 14-5s-1 9-9 11c-3 1-5 0-5-6z" fill="#6aa26b" stroke="{line}" stroke-width="1.5"/>',
        "ears": f'<circle cx="17" cy="14" r="7" fill="{fill}" stroke="{line}" stroke-width="2"/><circle cx="47" cy="14" r="7" fill="{fill}" stroke="{line}" stroke-width="2"/>',
        "hat": f'<path d="M14 17h36l-6-11H20z" fill="#55607a" stroke="#3c4457" stroke-width="1.5"/><rect x="10" y="16" width="44" height="4" rx="2" fill="#3c4457"/>',
        "bow": f'<path d="M32 12l-10-6v12zM32 12l10-6v12z" fill="#d65b7d" stroke="#a8405d" stroke-width="1.5"/><circle cx="32" cy="12" r="3" fill="#a8405d"/>',
        "antenna": f'<path d="M32 12V3" stroke="{line}" stroke-width="2"/><circle cx="32" cy="4" r="3.5" fill="#f3e38a" stroke="{line}" stroke-width="1.5"/>',
        "sprout": f'<path d="M32 13V6" stroke="#5d8f4e" stroke-width="2"/><ellipse cx="27" cy="6" rx="5" ry="3" fill="#7db36a"/><ellipse cx="37" cy="5" rx="5" ry="3" fill="#7db36a"/>',
        "cap": f'<path d="M12 22c0-10 9-15 20-15s20 5 20 15z" fill="#e27d60" stroke="#b45a40" stroke-width="1.5"/><path d="M44 21h14c0 2-3 4-8 4h-6z" fill="#b45a40"/>',
        "ears2": f'<path d="M14 20l2-14 10 8z" fill="{fill}" stroke="{line}" stroke-width="2"/><path d="M50 20l-2-14-10 8z" fill="{fill}" stroke="{line}" stroke-width="2"/>',
    }[extra]
    parts.append('<ellipse cx="32" cy="58" rx="16" ry="4" fill="#000" opacity=".12"/>')
    if extra in ("ears", "ears2"):
        parts.append(acc)
    parts.append(f'<circle cx="32" cy="34" r="22" fill="{fill}" stroke="{line}" stroke-width="2.5"/>')
    parts.append('<ellipse cx="26" cy="26" rx="7" ry="4" fill="#fff" opacity=".35"/>')
    parts.append('<circle cx="24.5" cy="35" r="3" fill="#2f3a3f"/><circle cx="39.5" cy="35" r="3" fill="#2f3a3f"/>')
    parts.append('<circle cx="25.5" cy="34" r="1" fill="#fff"/><circle cx="40.5" cy="34" r="1" fill="#fff"/>')
    parts.append('<path d="M28.5 42q3.5 3 7 0" fill="none" stroke="#2f3a3f" stroke-width="2" stroke-linecap="round"/>')
    parts.append('<ellipse cx="19" cy="41" rx="3.5" ry="2.2" fill="#e98a8a" opacity=".45"/><ellipse cx="45" cy="41" rx="3.5" ry="2.2" fill="#e98a8a" opacity=".45"/>')
    if extra not in ("ears", "ears2"):
        parts.append(acc)
    parts.append("</g>")
    return "".join(parts)

def objects():
    o = []
    def cell(i, body):
        o.append(f'<g transform="translate({i*CELL},0)">{body}</g>')
    bubble = '<circle cx="32" cy="32" r="27" fill="#fffdf8" stroke="#d9cfbf" stroke-width="2"/>'
    # 0 like: thumbs up
    cell(0, bubble + '<path d="M20 30h7v16h-7z" fill="#f2b33d"/><path d="M27 30l7-12c3 0 4 2 3 6l-1 4h9c3 0 4 3 3 5l-3 10c-1 2-2 3-4 3H27z" fill="#f7c95c" stroke="#c98f1c" stroke-width="2" stroke-linejoin="round"/>')
    # 1 clap: two hands and sparks
    cell(1, bubble + '<path d="M22 44l6-20c1-3 5-2 4 1l-2 8 8-12c2-2 5 0 4 2l-7 11 8-7c2-2 5 1 3 3l-10 11c-4 4-10 5-14 3z" fill="#f7c95c" stroke="#c98f1c" stroke-width="2" stroke-linejoin="round"/><path d="M42 14l2 5M50 20l-5 2M47 12l-2 4" stroke="#e27d60" stroke-width="2.5" stroke-linecap="round"/>')
    # 2 heart
    cell(2, bubble + '<path d="M32 47C20 38 16 32 16 26c0-5 4-9 9-9 3 0 6 2 7 5 1-3 4-5 7-5 5 0 9 4 9 9 0 6-4 12-16 21z" fill="#e8697f" stroke="#b9445a" stroke-width="2" stroke-linejoin="round"/>')
    # 3 celebrate: party popper
    cell(3, bubble + '<path d="M17 48l9-24 15 15z" fill="#f7c95c" stroke="#c98f1c" stroke-width="2" stroke-linejoin="round"/><path d="M33 20l3-6M40 25l7-3M37 16c3 0 4-3 7-3M44 32c2-2 5-1 6 1" stroke="#5e9ab3" stroke-width="2.5" stroke-linecap="round" fill="none"/><circle cx="46" cy="16" r="2.5" fill="#e8697f"/><circle cx="30" cy="13" r="2" fill="#7db36a"/><circle cx="50" cy="27" r="2" fill="#c7b2e3"/>')
    # 4 no: crossed arms style X mark
    cell(4, bubble + '<path d="M21 21l22 22M43 21L21 43" stroke="#6b82b8" stroke-width="7" stroke-linecap="round"/>')
    # 5 mic off badge
    cell(5, '<circle cx="32" cy="32" r="26" fill="#fffdf8" stroke="#b9445a" stroke-width="3"/><rect x="26" y="15" width="12" height="22" rx="6" fill="#6b7a80"/><path d="M20 31c0 7 5 12 12 12s12-5 12-12M32 43v7M25 50h14" fill="none" stroke="#6b7a80" stroke-width="3" stroke-linecap="round"/><path d="M16 16l32 32" stroke="#b9445a" stroke-width="4" stroke-linecap="round"/>')
    # 6 chat dots bubble
    cell(6, '<path d="M8 14h48v30H26l-10 9v-9H8z" fill="#fffdf8" stroke="#8ea3a8" stroke-width="2.5" stroke-linejoin="round"/><circle cx="21" cy="29" r="3.5" fill="#6b7a80"/><circle cx="32" cy="29" r="3.5" fill="#6b7a80"/><circle cx="43" cy="29" r="3.5" fill="#6b7a80"/>')
    # 7 guide marker (book)
    cell(7, '<circle cx="32" cy="32" r="27" fill="#8f76b5"/><path d="M16 20c6-2 11-1 16 3 5-4 10-5 16-3v24c-6-2-11-1-16 3-5-4-10-5-16-3z" fill="#fffdf8"/><path d="M32 23v24" stroke="#8f76b5" stroke-width="2"/>')
    # 8 stage marker (megaphone)
    cell(8, '<circle cx="32" cy="32" r="27" fill="#e0a96d"/><path d="M17 28h8l16-9v26l-16-9h-8z" fill="#fffdf8" stroke="#fffdf8" stroke-width="2" stroke-linejoin="round"/><path d="M25 36l3 10h5l-3-10" fill="#fffdf8"/><path d="M46 26c2 3 2 9 0 12" stroke="#fffdf8" stroke-width="3" fill="none" stroke-linecap="round"/>')
    return "".join(o), 9

def svg(width, body):
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{CELL}" viewBox="0 0 {width} {CELL}">{body}</svg>'

def render(name, width, body, scale=2):
    with tempfile.TemporaryDirectory() as d:
        s = os.path.join(d, "s.svg"); p = os.path.join(d, "s.png")
        open(s, "w").write(svg(width, body))
        subprocess.run(["rsvg-convert", "-z", str(scale), "-o", p, s], check=True)
        subprocess.run(["cwebp", "-quiet", "-q", "90", "-alpha_q", "100", p, "-o", f"public/assets/{name}"], check=True)

render("avatars.webp", CELL * len(AVATARS), "".join(avatar(i, *a) for i, a in enumerate(AVATARS)))
body, n = objects()
render("objects.webp", CELL * n, body)

# The guide picture of the controls panel: keys on the left, a click and the walk around a wall on the right.
GUIDE = '''<svg xmlns="http://www.w3.org/2000/svg" width="640" height="300" viewBox="0 0 640 300">
<rect width="640" height="300" rx="24" fill="#f4efe6"/>
<g font-family="Noto Sans CJK JP, sans-serif" font-size="22" fill="#2f3a3f" text-anchor="middle">
<g stroke="#c9bfae" stroke-width="2" fill="#fffdf8">
<rect x="110" y="70" width="64" height="58" rx="10"/><rect x="40" y="138" width="64" height="58" rx="10"/>
<rect x="110" y="138" width="64" height="58" rx="10"/><rect x="180" y="138" width="64" height="58" rx="10"/></g>
<path d="M142 84l-12 18h24zM72 153l-18 14 18 14zM142 181l-12-18h24zM212 153l18 14-18 14z" fill="#4f8f7a"/>
<text x="142" y="240" font-size="20" fill="#6b7a80">↑↓←→ / WASD</text>
</g>
<rect x="300" y="40" width="300" height="220" rx="18" fill="#fffdf8" stroke="#e3dccf" stroke-width="2"/>
<rect x="430" y="60" width="26" height="140" rx="4" fill="#c9c2b6"/>
<path d="M360 180 C 400 250, 470 250, 520 130" fill="none" stroke="#4f8f7a" stroke-width="4" stroke-dasharray="10 8" stroke-linecap="round"/>
<circle cx="360" cy="176" r="20" fill="#7fb7a4" stroke="#4f8f7a" stroke-width="3"/>
<circle cx="354" cy="174" r="2.6" fill="#2f3a3f"/><circle cx="366" cy="174" r="2.6" fill="#2f3a3f"/>
<circle cx="520" cy="124" r="13" fill="none" stroke="#4f8f7a" stroke-width="4"/>
<path d="M528 130l22 52 8-22 22-6z" fill="#2f3a3f" stroke="#fffdf8" stroke-width="3" stroke-linejoin="round"/>
</svg>'''
with tempfile.TemporaryDirectory() as d:
    s = os.path.join(d, "g.svg"); p = os.path.join(d, "g.png")
    open(s, "w").write(GUIDE)
    subprocess.run(["rsvg-convert", "-o", p, s], check=True)
    subprocess.run(["cwebp", "-quiet", "-q", "88", p, "-o", "public/assets/guide.webp"], check=True)
