#!/usr/bin/env python3
"""Every source of what ships compiles on its own includes, without its unity batch and without
the precompiled header, which can hide an include it lacks.

    scripts/compile-alone.py BUILD_DIR [JOBS]

BUILD_DIR is configured with -DAPP_UNITY=OFF -DAPP_PCH=OFF (scripts/test.sh does). Each source
of the libraries and programs that ship (not tests, the test kit, benchmarks or fuzz targets,
as cmake/Layers.cmake marks them) is compiled with its own command from compile_commands.json,
but with -fsyntax-only: the compiler parses and checks it and writes no object. The compiler
cache keeps the result, so a source whose text and headers did not change costs a look-up.

--help prints these lines and does nothing else.
"""

import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

SHIPPED_TYPES = ("STATIC_LIBRARY", "OBJECT_LIBRARY", "SHARED_LIBRARY", "EXECUTABLE")


def shipped_sources(build_dir):
    """The sources of the targets that ship, from the map of the layers."""
    sources = set()
    with open(os.path.join(build_dir, "layers.tsv"), encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.rstrip("\n").split("\t")
            if fields[0] != "target" or fields[2] not in SHIPPED_TYPES or fields[11] == "test":
                continue
            sources.update(os.path.realpath(item) for item in fields[4].split(";") if item)
    return sources


def syntax_command(entry, launcher):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in ("-c", "-MD", "-MMD"):
            kept.append(word)
    return launcher + kept + ["-fsyntax-only"]


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if not argv:
        sys.exit(__doc__)
    build_dir = os.path.abspath(argv[0])
    jobs = int(argv[1]) if len(argv) > 1 else os.cpu_count()
    for name in ("CMakeCache.txt", "compile_commands.json", "layers.tsv"):
        if not os.path.exists(os.path.join(build_dir, name)):
            sys.exit(f"compile-alone: {build_dir} has no {name}; configure it with CMake first")
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        settings = cache.read()
    if "APP_UNITY:BOOL=ON" in settings or "APP_PCH:BOOL=ON" in settings:
        sys.exit(f"compile-alone: configure {build_dir} with -DAPP_UNITY=OFF -DAPP_PCH=OFF")
    wanted = shipped_sources(build_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as listing:
        entries = [entry for entry in json.load(listing)
                   if os.path.realpath(os.path.join(entry["directory"], entry["file"])) in wanted]
    missing = wanted - {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}
    missing = {path for path in missing if path.endswith((".c", ".cc", ".cpp", ".cxx"))}
    if missing:
        sys.exit("compile-alone: no compile command for " + ", ".join(sorted(missing)))

    # compile_commands.json leaves out the build's compiler cache.
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []

    def run(entry):
        done = subprocess.run(syntax_command(entry, launcher), cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], done.returncode, done.stdout + done.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, output in pool.map(run, entries):
            if code:
                failed.append(path)
                print(f"==== {path} does not compile on its own includes:")
                print("\n".join(output.splitlines()[:40]))
    if failed:
        print(f"compile-alone: {len(failed)} of {len(entries)} sources do not compile without their unity batch "
              f"and the precompiled header")
        return 1
    print(f"compile-alone: every source of what ships ({len(entries)}) compiles on its own includes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
