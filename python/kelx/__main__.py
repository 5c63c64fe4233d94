"""Command line: ``python -m kelx -l|-t|-e|-c ...``, as ``python -m tarfile`` has it.
Exits 0 on success, 1 where the work failed (the message on standard error), and 2
for a wrong command line."""

from __future__ import annotations

import argparse
import sys

import kelx


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kelx", description="Read, extract and write kel containers.")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("-l", "--list", metavar="CONTAINER", help="list the entries of a container")
    action.add_argument("-t", "--test", metavar="CONTAINER", help="check that a container is whole")
    action.add_argument("-e", "--extract", nargs="+", metavar=("CONTAINER", "DIR"),
                        help="extract a container into DIR (by default where kel-x x would: C.kel into C)")
    action.add_argument("-c", "--create", nargs=2, metavar=("CONTAINER", "FOLDER"),
                        help="pack FOLDER into CONTAINER")
    options = parser.parse_args(argv)
    try:
        if options.list is not None:
            with kelx.open(options.list) as k:
                # Each name as kel-x l writes it, so that the listing reads back exactly.
                k.list()
        elif options.test is not None:
            with kelx.open(options.test) as k:
                k.verify()
            print(f"{options.test} is whole")
        elif options.extract is not None:
            if len(options.extract) > 2:
                parser.error("-e takes a container and at most one folder")
            container = options.extract[0]
            folder = options.extract[1] if len(options.extract) > 1 else kelx._folder_named_by(container)
            with kelx.open(container) as k:
                k.extractall(folder)
        else:
            container, folder = options.create
            kelx.pack(folder, container)
    except (kelx.Error, OSError, KeyError) as error:
        print(f"python -m kelx: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
