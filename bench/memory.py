"""Memory: resident bytes per live handle after one million base_ZelModel_CTor calls.

A ZelModel has no fields (every one refers to the shared empty location), so what grows is
the registry's own entry for each handle. Run in a fresh interpreter; prints one line, or
one JSON object with --json.
"""
import json
import os
import sys

import _vezor as v

CALLS = 1_000_000
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def main():
    ctor = v.base_ZelModel_CTor
    for _ in range(1000):  # start-up, first pages, the interpreter's own caches
        ctor()
    live0 = v.NumHandles()
    before = rss()
    for _ in range(CALLS):
        ctor()
    after = rss()
    live = v.NumHandles() - live0
    per = (after - before) / live
    if "--json" in sys.argv:
        json.dump({"handles": live, "rss_growth": after - before, "bytes_per_handle": per}, sys.stdout)
        print()
    else:
        print(f"memory: {live} live handles from base_ZelModel_CTor: RSS grew by "
              f"{(after - before) / 2**20:.1f} MiB, {per:.1f} bytes per live handle")


if __name__ == "__main__":
    main()
