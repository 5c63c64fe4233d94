#!/usr/bin/env python3
"""Makes kel-x.html, one file with everything inlined: page.html with the styles, the
worker (the compiled library and worker.js) as text for a blob worker, and the
page's own script."""

import argparse
from pathlib import Path


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--module", type=Path, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", type=Path, required=True)
    options = parser.parse_args()
    source = options.source
    worker = "\n".join([options.module.read_text(), (source / "worker.js").read_text()])
    parts = {
        "/*STYLE*/": (source / "page.css").read_text(),
        "/*WORKER*/": worker,
        "/*SCRIPT*/": (source / "page.js").read_text(),
    }
    page = (source / "page.html").read_text()
    for marker, text in parts.items():
        # Inside a script element, "</script" would end it early.
        if "</script" in text.lower() or "<!--" in text:
            raise SystemExit(f"{marker} holds text that would end its element")
        assert page.count(marker) == 1, marker
        page = page.replace(marker, text)
    options.out.write_text(page)


if __name__ == "__main__":
    main()
