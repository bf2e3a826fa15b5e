#!/usr/bin/env python3
"""The layers as a check.

The compiler holds each target to the headers of what it links (each library publishes only its
own, cmake/AppTargets.cmake); this check says why, and covers what the compiler cannot see:
every library's and program's sources may include (with "..." or <...>) only headers of the
libraries it links, directly or through them, as the build declares them: a header of a library
outside that closure fails the check, naming the file, the header and the library to declare.
A computed include (#include MACRO) is followed through a #define of its file or refused, and an
include that climbs out of its folder is refused. Every header and source of the checkout must
belong to a target (published by it, or in a folder it compiles). The graph comes from the
configured build folder (layers.tsv, written by cmake/Layers.cmake), so the check reads no CMake
file itself and runs no compiler.

It also checks that no library links one of a higher floor (platform, components, sdk, shell,
app), that no SDK links another beside it (but the share SDK the Kite and Pal SDKs, and every
SDK what they all stand on, sdk/common and sdk/udid), and that nothing but tests, benchmarks and
fuzz targets links the test kit; prints the library graph; and keeps the map in README.md's
Layout section the same as the graph.

    scripts/check-layers.py [BUILD_DIR]              check, print the graph (build/check by default)
    scripts/check-layers.py --write-readme [BUILD_DIR]  also rewrite the map in README.md
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
BEGIN = "<!-- The map below is written by scripts/check-layers.py --write-readme; edit the libraries' PURPOSE instead. -->"
END = "<!-- End of the map. -->"
# Production floors, lowest first: a library may link its own floor and those below.
FLOORS = ["platform", "components", "sdk", "shell", "app"]
BUILD_INCLUDE = ""
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*("[^"\n]+"|<[^>\n]+>|[A-Za-z_]\w*)', re.M)
DEFINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+("[^"\n]+"|<[^>\n]+>)', re.M)
# The SDKs on the sdk floor link only their own libraries and those every SDK stands on, but
# the share SDK hands content to the Kite and Pal SDKs.
SDK_BASE = {"common", "udid"}
SDK_SIDEWAYS = {("share", "kite"), ("share", "pal")}


class Target:
    def __init__(self, fields):
        self.name, self.type, self.source_dir = fields[0], fields[1], fields[2]
        split = lambda text: [item for item in text.split(";") if item]
        self.sources, self.links, self.includes = split(fields[3]), split(fields[4]), split(fields[5])
        self.purpose = fields[6]

    def folder(self):
        return os.path.relpath(self.source_dir, ROOT)

    def floor(self):
        return self.folder().split(os.sep)[0]

    def sdk(self):
        parts = self.folder().split(os.sep)
        return parts[1] if len(parts) > 1 else ""

    def is_library(self):
        return bool(self.purpose)

    def test_side(self):
        """Tests, their helpers, benchmarks, fuzz targets and the test kit: what ships links none."""
        return self.floor() not in FLOORS or any("/tests/" in source for source in self.sources)


def read_manifest(build_dir):
    path = os.path.join(build_dir, "layers.tsv")
    if not os.path.exists(path):
        sys.exit(f"layers: {path} is missing; configure {build_dir} with CMake first")
    targets, source_links, headers = {}, {}, []
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "target":
                target = Target(fields[1:])
                targets[target.name] = target
            elif fields[0] == "source":
                source_links[fields[1]] = [item for item in fields[2].split(";") if item]
            elif fields[0] == "header":
                headers.append((fields[1], fields[2], fields[3]))
    return targets, source_links, headers


def closure(targets, names):
    seen, stack = set(), list(names)
    while stack:
        name = stack.pop()
        if name in seen or name not in targets:
            continue
        seen.add(name)
        stack.extend(targets[name].links)
    return seen


def find_cycle(targets):
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in targets[name].links:
            if dep not in targets:
                continue
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep] if dep in path else [name, dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(targets):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


SOURCE_PATTERNS = ["*.h", "*.hh", "*.hpp", "*.hxx", "*.ipp", "*.tpp", "*.inc", "*.c", "*.cc", "*.cpp", "*.cxx"]
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".ipp", ".tpp", ".inc")


def tracked_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard", *SOURCE_PATTERNS],
                         check=True, capture_output=True, text=True).stdout
    paths = [os.path.join(ROOT, path) for path in out.split("\0") if path]
    return sorted({path for path in paths if os.path.isfile(path)})


def includes_of(text):
    """Each #include as (spelling, quoted, problem): a computed include is followed through a
    #define of the same file, or refused; an include that climbs out of a folder or names an
    absolute path is refused."""
    defines = dict(DEFINE.findall(text))
    found = []
    for match in INCLUDE.finditer(text):
        spelled = match.group(1)
        if spelled[0] not in "<\"":
            literal = defines.get(spelled)
            if not literal:
                found.append((spelled, False, f"#include {spelled} is computed, and the check cannot follow it; "
                                              "include the header by its path"))
                continue
            spelled = literal
        quoted, path = spelled[0] == '"', spelled[1:-1]
        if path.startswith("/") or ".." in path.split("/"):
            found.append((path, quoted, f"#include {spelled} leaves its folder; include the header by its path "
                                        "below its layer root"))
            continue
        found.append((path, quoted, None))
    return found


def check_includes(targets, source_links, headers):
    """Each problem once: (file, header, owners of the header, targets that may not include it),
    the files no target owns, and the includes refused whoever makes them."""
    closures = {name: closure(targets, [name]) for name in targets}
    farm_root = None
    file_owners, dir_owners, spellings = {}, {}, {}
    # A header is the target's that publishes it (cmake/AppTargets.cmake); a source the targets'
    # that compile it; any other file the targets' that compile a source of its folder.
    for header, spelling, owner in headers:
        file_owners.setdefault(header, set()).add(owner)
        spellings.setdefault(spelling, header)
    for target in targets.values():
        for source in target.sources:
            file_owners.setdefault(source, set()).add(target.name)
            if target.type != "INTERFACE_LIBRARY":
                dir_owners.setdefault(os.path.dirname(source), set()).add(target.name)
    # Include folders other than the targets' own folders of headers: the compiler finds the
    # project's files there by their real path.
    own_folders = {name: [folder for folder in target.includes
                          if not os.path.realpath(folder).startswith(os.path.realpath(BUILD_INCLUDE) + os.sep)]
                   for name, target in targets.items()}

    def owners(path):
        return file_owners.get(path) or dir_owners.get(os.path.dirname(path), set())

    def resolve(include, quoted, including, user):
        folders = ([os.path.dirname(including)] if quoted else []) + own_folders[user]
        for folder in folders:
            candidate = os.path.normpath(os.path.join(folder, include))
            if os.path.isfile(candidate):
                return project_file(candidate)
        return spellings.get(include)

    problems, unowned, refused = {}, [], []
    # A folder of the checkout on an include path would show every header in and below it to
    # the compiler: the headers come only through the targets' own folders of links.
    for name in sorted(targets):
        for folder in own_folders[name]:
            if project_folder(folder):
                refused.append((os.path.join(targets[name].source_dir, "CMakeLists.txt"),
                                f"{name} has {os.path.relpath(folder, ROOT)}/ of the checkout on its include path; "
                                f"a target sees only the headers its libraries publish (app_headers)"))
    for path in tracked_files():
        users = owners(path)
        with open(path, encoding="utf-8", errors="replace") as source:
            includes = includes_of(source.read())
        if not users:
            # A header is on no include path unless a target publishes it, but a source outside
            # the build (a tool run by hand) may stand on the system alone.
            if path.endswith(HEADER_SUFFIXES) or any(spellings.get(include) for include, _, _ in includes):
                unowned.append(path)
            continue
        for include, quoted, problem in includes:
            if problem:
                refused.append((path, problem))
        for user in sorted(users):
            allowed = closures[user]
            who = user
            if path in source_links:
                # One program's source held to fewer libraries (a fuzz target's own list).
                allowed = closure(targets, source_links[path]) | {user}
                who = f"its list of libraries in {user} ({', '.join(source_links[path])})"
            for include, quoted, problem in includes:
                if problem:
                    continue
                header = resolve(include, quoted, path, user)
                if not header:
                    continue
                header_owners = owners(header)
                if header_owners & allowed:
                    continue
                key = (path, f'"{include}"' if quoted else f"<{include}>")
                problems.setdefault(key, (header, header_owners, [], []))
                problems[key][2].append(who)
                problems[key][3].append(user)
    return problems, unowned, refused


def project_folder(candidate):
    """Whether CANDIDATE is a folder of the checkout (the build folders left out)."""
    real = os.path.realpath(candidate)
    build = os.path.realpath(os.path.dirname(BUILD_INCLUDE))
    return os.path.isdir(real) and (real == ROOT or real.startswith(ROOT + os.sep)) and \
        not os.path.relpath(real, ROOT).startswith("build") and not (real == build or real.startswith(build + os.sep))


def project_file(candidate):
    """The checkout's file at CANDIDATE (a link of an include folder followed), or None for a
    file of the build folder (generated) or of the system, which is no layer's."""
    real = os.path.realpath(candidate)
    if real.startswith(ROOT + os.sep) and not os.path.relpath(real, ROOT).startswith("build" + os.sep):
        return real
    return None


def check_links(targets):
    problems = []
    for target in sorted(targets.values(), key=lambda t: t.name):
        floor = target.floor()
        if target.test_side():
            continue
        for dep in target.links:
            if dep not in targets:
                continue
            dep_floor = targets[dep].floor()
            if dep_floor not in FLOORS:
                problems.append(f"{target.name} ({target.folder()}) links {dep} ({targets[dep].folder()}), which only tests may link")
            elif FLOORS.index(dep_floor) > FLOORS.index(floor):
                problems.append(f"{target.name} ({target.folder()}) links {dep} of the higher floor {dep_floor}/")
            elif floor == dep_floor == "sdk":
                sdk, dep_sdk = target.sdk(), targets[dep].sdk()
                if sdk != dep_sdk and (sdk in SDK_BASE or dep_sdk not in SDK_BASE) and (sdk, dep_sdk) not in SDK_SIDEWAYS:
                    problems.append(f"{target.name} ({target.folder()}) links {dep} ({targets[dep].folder()}) of "
                                    f"another SDK beside it")
    return problems


def library_graph(targets):
    """Libraries by floor and then from the bottom up, each with the libraries it stands on
    directly (those reached through another of them left out)."""
    libraries = {name: t for name, t in targets.items() if t.is_library()}
    direct = {}
    for name, target in libraries.items():
        deps = {dep for dep in target.links if dep in libraries and dep != name}
        implied = set()
        for dep in deps:
            implied |= closure(libraries, libraries[dep].links) - {dep}
        direct[name] = sorted(deps - implied)
    depth = {}

    def height(name):
        if name not in depth:
            depth[name] = 1 + max((height(dep) for dep in direct[name]), default=-1)
        return depth[name]

    order_floor = FLOORS + ["testkit"]
    rank = lambda t: order_floor.index(t.floor()) if t.floor() in order_floor else len(order_floor)
    ordered = sorted(libraries.values(), key=lambda t: (rank(t), height(t.name), t.name))
    return [(t, direct[t.name]) for t in ordered]


def readme_map(graph):
    lines = [BEGIN, "", "| library | folder | stands on (and what those stand on) | purpose |", "|---|---|---|---|"]
    for target, deps in graph:
        if target.test_side() and target.floor() in FLOORS:
            continue
        on = ", ".join(f"`{dep}`" for dep in deps) or "(system libraries only)"
        lines.append(f"| `{target.name}` | `{target.folder()}/` | {on} | {target.purpose} |")
    lines += ["", END]
    return "\n".join(lines)


def main(argv):
    write = "--write-readme" in argv
    args = [arg for arg in argv if arg != "--write-readme"]
    build_dir = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "check"))
    global BUILD_INCLUDE
    BUILD_INCLUDE = os.path.join(build_dir, "include")
    targets, source_links, headers = read_manifest(build_dir)
    failed = False

    cycle = find_cycle(targets)
    if cycle:
        print("layers: the libraries link in a circle: " + " -> ".join(cycle))
        return 1

    graph = library_graph(targets)
    print("layers: the library graph (each library and what it stands on directly):")
    for target, deps in graph:
        print(f"  {target.name:22} {', '.join(deps) or '-'}")

    for problem in check_links(targets):
        print("layers: " + problem)
        failed = True

    problems, unowned, refused = check_includes(targets, source_links, headers)
    for (path, include), (header, header_owners, users, names) in sorted(problems.items()):
        rel = os.path.relpath(path, ROOT)
        declared = {os.path.relpath(os.path.join(targets[name].source_dir, "CMakeLists.txt"), ROOT) for name in names}
        print(f'layers: {rel}: #include {include} is a header of {" or ".join(sorted(header_owners))}, '
              f'which {", ".join(sorted(users))} does not link (declare it in {", ".join(sorted(declared))})')
        failed = True
    for path, problem in dict.fromkeys(refused):
        print(f"layers: {os.path.relpath(path, ROOT)}: {problem}")
        failed = True
    for path in unowned:
        kind = "header" if path.endswith(HEADER_SUFFIXES) else "source"
        print(f"layers: {os.path.relpath(path, ROOT)}: a {kind} that belongs to no target of the build "
              f"(no target compiles or publishes its folder)")
        failed = True

    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < start:
        print("layers: README.md has no map of the layers (the lines the map goes between are missing)")
        return 1
    wanted = text[:start] + readme_map(graph) + text[stop + len(END):]
    if wanted != text:
        if write:
            with open(README, "w", encoding="utf-8") as readme:
                readme.write(wanted)
            print("layers: README.md's map rewritten")
        else:
            print(f"layers: README.md's map differs from the build's graph; run "
                  f"scripts/check-layers.py --write-readme {os.path.relpath(build_dir, ROOT)}")
            failed = True

    if failed:
        print("layers: check failed")
        return 1
    print(f"layers: every include stays within its target's libraries ({len(targets)} targets)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
