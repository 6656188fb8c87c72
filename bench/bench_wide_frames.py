"""Benchmark of wide frames: the time to write (or refuse) a links table of one row and many
numeric columns, from pandas and from Arrow.  A row of more than 32,767 bytes is refused; the
time to find that out grows with the frame's cells, not faster.

    python bench/bench_wide_frames.py [--columns 5000 20000 100000] [--rows 1]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import quorvale as qv


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--columns", type=int, nargs="+", default=[5_000, 20_000, 100_000])
    parser.add_argument("--rows", type=int, default=1)
    args = parser.parse_args()
    print(f"{'columns':>8} {'backend':>7} {'seconds':>8}  outcome")
    for count in args.columns:
        names = ["A", "B", *(f"C{i}" for i in range(count))]
        values = np.ones((args.rows, count + 2))
        frame = pd.DataFrame(values, columns=names)
        frame[["A", "B"]] = 1
        tables = {"pandas": frame, "arrow": pa.Table.from_pandas(frame, preserve_index=False)}
        for backend, links in tables.items():
            network = qv.Network({"N": [1]}, links)
            start = time.perf_counter()
            try:
                network.to_bytes()
                outcome = "written"
            except qv.QuorvaleError as error:
                outcome = f"refused ({error.kind})"
            seconds = time.perf_counter() - start
            print(f"{count:>8} {backend:>7} {seconds:>8.2f}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
