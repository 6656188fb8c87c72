"""Checks the pages that a headless Chromium rendered (scripts/build_docs.sh makes the files).

    python docs/_ext/check_screenshots.py build/docs/html build/docs/screenshots

For the start page (index) and a gallery page (plot_speed_map) the folder holds NAME.png, the
screenshot, and NAME.dom.html, the page as the browser built it. A page passes when its
screenshot is a picture (not blank: many colours, text and lines), its title and the navigation
bar are in the page, and, for the gallery page, the figure that the example drew is an image of
some size. Prints the sizes; exits 1 on the first page that fails.
"""

from __future__ import annotations

import os
import re
import sys

from PIL import Image

PAGES = {"index": "quorvale", "plot_speed_map": "A network coloured by speed"}
NAVIGATION = ("Getting started", "User guide", "Gallery", "API reference")
FIGURE = re.compile(r'<img[^>]+src="([^"]*sphx_glr_plot_speed_map_001\.png)"')


def colours(path: str) -> int:
    with Image.open(path) as image:
        return len(image.convert("RGB").getcolors(maxcolors=1 << 20) or [])


def main(html: str, shots: str) -> int:
    for name, title in PAGES.items():
        png = os.path.join(shots, f"{name}.png")
        dom = os.path.join(shots, f"{name}.dom.html")
        if not (os.path.isfile(png) and os.path.isfile(dom)):
            print(f"{name}: the browser made no screenshot or page")
            return 1
        with Image.open(png) as image:
            size = image.size
        count = colours(png)
        with open(dom, encoding="utf-8") as source:
            page = source.read()
        problems = []
        if count < 50:
            problems.append(f"the screenshot has {count} colours: a blank page")
        if f"<title>{title}" not in page or title not in page:
            problems.append(f"the title {title!r} is missing")
        if not all(re.search(rf">\s*{entry}\s*<", page) for entry in NAVIGATION):
            problems.append("the navigation bar is missing")
        note = f"{name}: screenshot {size[0]}x{size[1]}, {os.path.getsize(png):,} bytes"
        if name == "plot_speed_map":
            found = FIGURE.search(page)
            if not found:
                problems.append("the gallery figure is not on the page")
            else:
                figure = os.path.normpath(
                    os.path.join(html, "auto_examples", found.group(1).split("?")[0])
                )
                with Image.open(figure) as image:
                    width, height = image.size
                figure_colours = colours(figure)
                note += f"; figure {width}x{height}, {figure_colours} colours"
                if width < 300 or height < 200 or figure_colours < 20:
                    problems.append(f"the gallery figure is {width}x{height}: too small or blank")
        print(note)
        if problems:
            print(f"{name}: " + "; ".join(problems))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
