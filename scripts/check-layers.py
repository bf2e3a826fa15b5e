#!/usr/bin/env python3
"""The layers as a check, in two passes over a configured build folder of any configuration.

The graph comes from the build folder (layers.tsv, written by cmake/Layers.cmake at the end of
configuring), so the check reads no CMake file itself. A target compiles against its own
headers, those of the libraries it links directly and those of what those export (PUBLIC_DEPS
of app_library, transitively); the compiler holds it to them, since each library publishes only
its own headers (cmake/AppTargets.cmake).

Before the build (scripts/check-layers.py BUILD_DIR):
  - every #include, #include_next and #import of every source and header of the checkout (also
    spelled %:, split by comments or backslash-newlines) names a header of a library its target
    may compile against; a directive naming include or import that the check cannot read is
    refused, a computed include is followed through every #define of its macro or refused, and
    an include that climbs out of its folder, or names a file of the checkout by a path the build
    does not publish, is refused;
  - every header and source of the checkout belongs to a target (published by it, or compiled
    by it); the build folders (any folder holding a CMakeCache.txt) and what a configuration
    leaves undefined (the benchmarks without Google Benchmark, the tests/ folders a ThreadSanitizer
    configuration builds no program for) are left out;
  - no target has a folder of the checkout on its include path (include folders, and -I,
    -isystem, -iquote in compile options);
  - no library links one of a higher floor (platform, components, sdk, shell, app), no SDK one
    beside it (but the share SDK the Kite and Pal SDKs, and every SDK what they all stand on,
    sdk/common and sdk/udid), nothing that ships a test-side target (marked by app_tests,
    app_bench, the fuzz setup and the test kit, never by path), and no library compiles a
    source of a tests/ folder; every link (LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES) is a
    plain name, $<LINK_ONLY:x> or $<BUILD_INTERFACE:x>, any other generator expression refused;
    a link resolves to a project target (an ALIAS followed, an imported target's own links read,
    INTERFACE_LINK_LIBRARIES_DIRECT counted as links), and one that is neither that, an imported
    target whose files, options and sources are the system's, nor a plain library of the system
    (a file of the checkout or the build folder, a linker or archiver option or folder reaching
    them, a word of such an option that is no flag) is refused, as are $<TARGET_OBJECTS:x>, an
    object or archive among the sources, sources handed to users (INTERFACE_SOURCES) and a
    source of another library's folder; a target marked as test code compiles only sources of
    tests/ folders, the test kit, the benchmarks and the fuzz targets;
  - a header a library keeps to itself (cmake/AppTargets.cmake: *Internal.h, *Private.h,
    INTERNAL_HEADERS) is included only by the library and by tests, and none of its published
    headers includes one;
  - nothing but the share SDK's core (and tests) links the share networking or includes one of
    its headers directly;
  - the map in README.md's Layout section is the library graph (--write-readme rewrites it).

After the build (scripts/check-layers.py --built BUILD_DIR): what every object actually read,
as the compiler recorded it (ninja -t deps), is held to the same rule, each file mapped through
the include folders' links to the checkout's file and its owning target. This is exact whatever
the spelling of the include: a file of a library the object's target may not compile against,
or of no target, is refused. For the share networking, where the rule is about direct includes,
the objects concerned are preprocessed again (clang -H) to find which file included it. A file of
the build folder must be made by a target the object may compile against, and be no copy of a file
of the checkout; a file outside the checkout is read only from the system's folders. Then the
archives' and the shipped programs' symbols are read (nm, cached by file in the build folder): a
symbol that a library or program that ships uses (a weak reference too) and another target of the
project defines must be defined in what it links, so a function of a higher floor declared by hand
is refused, and so is a weak definition that such a target outside what the library links
defines strongly (it would replace the library's own). Each library that ships archives only its own objects (ar t), and each program that
ships is linked, as the build runs its link command (ninja -t commands), with no file of the
checkout or a build folder but its own objects and the archives of libraries it links that ship.

    scripts/check-layers.py [--write-readme] [BUILD_DIR]   the pass before the build (build/check by default)
    scripts/check-layers.py --built [BUILD_DIR]            the pass after it

--help prints these lines and does nothing else.
"""

import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
BEGIN = "<!-- The map below is written by scripts/check-layers.py --write-readme; edit the libraries' PURPOSE instead. -->"
END = "<!-- End of the map. -->"
# Production floors, lowest first: a library may link its own floor and those below.
FLOORS = ["platform", "components", "sdk", "shell", "app"]
# The SDKs on the sdk floor link only their own libraries and those every SDK stands on, but
# the share SDK hands content to the Kite and Pal SDKs.
SDK_BASE = {"common", "udid"}
# Top folders of test code alone (besides every tests/ folder): the test kit, benchmarks, fuzz targets.
TEST_FOLDERS = ["testkit", "bench", "fuzz"]
SDK_SIDEWAYS = {("share", "kite"), ("share", "pal")}
# Libraries that only the named targets (and tests) link, and whose headers only they include
# directly: the share SDK's core exports its networking, which nothing else calls.
DIRECT_ONLY = {"share_net": {"share_net", "share_core"}}
SYSTEM_INCLUDE = ["/usr/include", "/usr/local/include", "/usr/include/x86_64-linux-gnu"]
DIRECTIVE = re.compile(r"^[ \t]*(?:#|%:)[ \t]*([A-Za-z_]\w*)(.*)$")
NAMED = re.compile(r"include|import")
SPELLED = re.compile(r'^[ \t]*("[^"]+"|<[^>]+>|[A-Za-z_]\w*)[ \t]*$')
DEFINE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*define[ \t]+([A-Za-z_]\w*)(?:[ \t]+(.*?))?[ \t]*$')
BUILD_FOLDERS = []
BUILD_DIR = ""
HEADER_SUFFIXES = (".h",)
SOURCE_SUFFIXES = (".cpp",)


class Target:
    def __init__(self, fields):
        split = lambda text: [item for item in text.split(";") if item]
        self.name, self.type, self.source_dir = fields[0], fields[1], fields[2]
        self.sources, self.links, self.uses, self.exports = (split(field) for field in fields[3:7])
        self.includes, self.options = split(fields[7]), split(fields[8])
        self.purpose, self.side = fields[9], fields[10]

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
        """Tests, their helpers and peers, benchmarks, fuzz targets and the test kit (APP_TEST_SIDE)."""
        return self.side == "test"

    def include_folders(self):
        """Include folders, those given as compile options too (-I, -isystem, -iquote, -idirafter)."""
        folders = [folder for folder in self.includes]
        options = self.options
        for index, option in enumerate(options):
            match = re.match(r"^(?:\$<[^>]*:)?(-I|-isystem|-iquote|-idirafter|/I)(.*?)>?$", option)
            if not match:
                continue
            folder = match.group(2) or (options[index + 1] if index + 1 < len(options) else "")
            if folder:
                folders.append(folder.rstrip(">"))
        return folders


class Manifest:
    def __init__(self, build_dir):
        path = os.path.join(build_dir, "layers.tsv")
        if not os.path.exists(path):
            sys.exit(f"layers: {path} is missing; configure {build_dir} with CMake first")
        self.targets, self.source_links, self.headers, self.badlinks, self.skipped = {}, {}, [], [], []
        self.badsources, self.generated, self.internals, self.readable = [], [], {}, []
        global HEADER_SUFFIXES, SOURCE_SUFFIXES
        with open(path, encoding="utf-8") as manifest:
            for line in manifest:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == "target":
                    target = Target(fields[1:])
                    self.targets[target.name] = target
                elif fields[0] == "source":
                    self.source_links[fields[1]] = [item for item in fields[2].split(";") if item]
                elif fields[0] == "header":
                    self.headers.append((fields[1], fields[2], fields[3]))
                elif fields[0] == "badlink":
                    self.badlinks.append((fields[1], fields[2]))
                elif fields[0] == "skipped":
                    self.skipped.append(fields[1])
                elif fields[0] == "badsource":
                    self.badsources.append((fields[1], fields[2]))
                elif fields[0] == "generated":
                    self.generated.append((os.path.realpath(fields[1]), fields[2]))
                elif fields[0] == "internals":
                    self.internals[fields[1]] = fields[2]
                elif fields[0] == "readable":
                    self.readable.append(os.path.realpath(fields[1]))
                elif fields[0] == "extensions":
                    HEADER_SUFFIXES = tuple(item for item in fields[1].split(";") if item)
                    SOURCE_SUFFIXES = tuple(item for item in fields[2].split(";") if item)
        self.file_owners, self.spellings = {}, {}
        # A header is the target's that publishes it (cmake/AppTargets.cmake); a source the
        # targets' that compile it.
        for header, spelling, owner in self.headers:
            self.file_owners.setdefault(header, set()).add(owner)
            self.spellings.setdefault(spelling, header)
        # A file of the build folder is the target's whose build makes it.
        for path, owner in self.generated:
            self.file_owners.setdefault(path, set()).add(owner)
        self.kept_to_itself = {internals: name for name, internals in self.internals.items()}
        # Any other file is the targets' that compile a source of its folder (found there by
        # the sources that include it, or published with the folder).
        self.dir_owners = {}
        for target in self.targets.values():
            for source in target.sources:
                self.file_owners.setdefault(source, set()).add(target.name)
                if target.type != "INTERFACE_LIBRARY":
                    self.dir_owners.setdefault(os.path.dirname(source), set()).add(target.name)
        self.exported = {}

    def owners(self, path):
        return self.file_owners.get(path) or self.dir_owners.get(os.path.dirname(path), set())

    def export_closure(self, name, strict):
        """NAME and what its users compile against through it. STRICT: for the includes a file
        makes itself, a test-side library exports only test-side ones (the test kit's peers
        stand on SDKs, which a test includes only when it declares them)."""
        key = (name, strict)
        if key not in self.exported:
            seen, stack = set(), [name]
            while stack:
                item = stack.pop()
                if item in seen or item not in self.targets:
                    continue
                seen.add(item)
                exports = self.targets[item].exports
                if strict and self.targets[item].test_side():
                    exports = [e for e in exports if e in self.targets and self.targets[e].test_side()]
                stack.extend(exports)
            self.exported[key] = seen
        return self.exported[key]

    def visible(self, names, user=None, strict=False):
        """The targets whose headers a target that compiles against NAMES (and is USER) may read."""
        seen = {user} if user else set()
        for name in names:
            seen |= self.export_closure(name, strict)
        return seen

    def allowed(self, user, path=None, strict=False):
        """What USER's objects (or its source PATH, when held to a list of its own) may read, and
        who to name; STRICT for the includes a file makes itself."""
        target = self.targets[user]
        if path in self.source_links:
            # One program's source held to fewer libraries (a fuzz target's own list).
            return self.visible(self.source_links[path], user, strict), \
                f"its list of libraries in {user} ({', '.join(self.source_links[path])})"
        uses = target.uses
        if target.type == "INTERFACE_LIBRARY":
            uses = target.links
        # A library's own sources see the headers it keeps to itself.
        return self.visible(uses + [self.internals[user]] if user in self.internals else uses, user, strict), user

    def direct_ok(self, user, owner):
        """Whether USER may include a header of OWNER directly."""
        allowed = DIRECT_ONLY.get(owner)
        return allowed is None or user in allowed or self.targets[user].test_side()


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


def find_build_folders():
    """Every configured build folder below the checkout (any folder holding a CMakeCache.txt)."""
    found = []
    for folder, subfolders, files in os.walk(ROOT):
        if ".git" in subfolders:
            subfolders.remove(".git")
        if "CMakeCache.txt" in files:
            found.append(os.path.realpath(folder))
            subfolders[:] = []
    return found


def in_build_folder(real):
    return any(real == folder or real.startswith(folder + os.sep) for folder in BUILD_FOLDERS)


def tracked_files(skipped):
    patterns = ["*" + suffix for suffix in HEADER_SUFFIXES + SOURCE_SUFFIXES]
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard", *patterns],
                         check=True, capture_output=True, text=True).stdout
    paths = [os.path.join(ROOT, path) for path in out.split("\0") if path]
    skipped = [os.path.realpath(path) for path in skipped]
    kept = set()
    for path in paths:
        # The folder's real path: a build folder's links to headers are not the headers.
        real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not os.path.isfile(path) or in_build_folder(real):
            continue
        if any(real == skip or real.startswith(skip + os.sep) for skip in skipped):
            continue
        kept.add(path)
    return sorted(kept)


def logical_lines(text):
    """The lines the preprocessor sees: backslash-newlines joined, comments a space, the text of
    string and character literals dropped (but a header name after include or import kept)."""
    text = text.replace("\\\r\n", "").replace("\\\n", "")
    lines, line, i, n = [], [], 0, len(text)
    # A directive keeps its literals: a header name, or a macro's text that an include may name.
    directive = re.compile(r"^[ \t]*(?:#|%:)")
    raw = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(')
    while i < n:
        c = text[i]
        if c == "\n":
            lines.append("".join(line))
            line = []
            i += 1
        elif text.startswith("//", i):
            stop = text.find("\n", i)
            i = n if stop < 0 else stop
        elif text.startswith("/*", i):
            stop = text.find("*/", i + 2)
            line.append(" ")
            i = n if stop < 0 else stop + 2
        elif c in "uULR" and raw.match(text, i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            match = raw.match(text, i)
            stop = text.find(")" + match.group(1) + '"', match.end())
            line.append('""')
            i = n if stop < 0 else stop + len(match.group(1)) + 2
        elif c == '"' and directive.match("".join(line)):
            stop = text.find('"', i + 1)
            stop = n if stop < 0 else stop + 1
            line.append(text[i:stop])
            i = stop
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
                line.append(c)  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            line.append(c + c)
            i = j + 1 if j < n and text[j] == c else j
        else:
            line.append(c)
            i += 1
    lines.append("".join(line))
    return lines


def includes_of(text):
    """Each include as (spelling, quoted, problem). A directive naming include or import that
    cannot be read is refused; a computed include is followed through every #define of its
    macro, or refused; an include that climbs out of a folder or names an absolute path is
    refused."""
    lines = logical_lines(text)
    defines = {}
    for line in lines:
        match = DEFINE.match(line)
        if match:
            defines.setdefault(match.group(1), []).append((match.group(2) or "").strip())
    found = []
    for line in lines:
        match = DIRECTIVE.match(line)
        if not match:
            continue
        word, rest = match.groups()
        if word not in ("include", "include_next", "import"):
            if NAMED.search(word) and word != "define":
                found.append((line.strip(), False, f"{line.strip()} names include or import, and the check cannot read it"))
            continue
        spelled = SPELLED.match(rest)
        if not spelled:
            found.append((line.strip(), False, f"{line.strip()} is an include the check cannot read; "
                                               "include the header by its path"))
            continue
        spelled = spelled.group(1)
        literals = [spelled]
        if spelled[0] not in "<\"":
            literals = defines.get(spelled, [])
            if not literals or any(not re.match(r'^("[^"]+"|<[^>]+>)$', literal) for literal in literals):
                found.append((spelled, False, f"#include {spelled} is computed, and the check cannot follow it; "
                                              "include the header by its path"))
                continue
        for literal in literals:
            quoted, path = literal[0] == '"', literal[1:-1]
            if path.startswith("/") or ".." in path.split("/"):
                found.append((path, quoted, f"#include {literal} leaves its folder; include the header by its path "
                                            "below its layer root"))
                continue
            found.append((path, quoted, None))
    return found


def system_header(include):
    return any(os.path.isfile(os.path.join(folder, include)) for folder in SYSTEM_INCLUDE)


def check_includes(manifest):
    """Each problem once: (file, header, owners of the header, targets that may not include it),
    the files no target owns, and the includes refused whoever makes them."""
    targets = manifest.targets
    farm = os.path.realpath(os.path.join(BUILD_DIR, "include"))
    # Include folders other than the targets' own folders of headers: the compiler finds the
    # project's files there by their real path.
    own_folders = {name: [folder for folder in target.include_folders()
                          if not os.path.realpath(folder).startswith(farm + os.sep)]
                   for name, target in targets.items()}
    suffixes = {}
    for path in manifest.file_owners:
        if not in_build_folder(path):
            suffixes.setdefault(os.path.basename(path), []).append(path)
    for header in tracked_files([]):
        suffixes.setdefault(os.path.basename(header), []).append(header)

    def resolve(include, quoted, including, user):
        folders = ([os.path.dirname(including)] if quoted else []) + own_folders[user]
        for folder in folders:
            candidate = os.path.normpath(os.path.join(folder, include))
            if os.path.isfile(candidate):
                return project_file(candidate), None
        known = manifest.spellings.get(include)
        if known:
            return known, None
        # Not a header the build publishes by that path: a file of the checkout it names is
        # reached by a way the check does not know.
        for path in suffixes.get(os.path.basename(include), []):
            if path.endswith(os.sep + include) and not system_header(include):
                return None, (f"#include {include} names {os.path.relpath(path, ROOT)} by a path the build does not "
                              f"publish; include the header by its path below its layer root")
        return None, None

    published = {}
    for header, _, owner in manifest.headers:
        if owner not in manifest.kept_to_itself:
            published.setdefault(header, set()).add(owner)
    problems, unowned, refused = {}, [], []
    # A folder of the checkout on an include path would show every header in and below it to
    # the compiler: the headers come only through the targets' own folders of links.
    for name in sorted(targets):
        for folder in own_folders[name]:
            if project_folder(folder):
                refused.append((os.path.join(targets[name].source_dir, "CMakeLists.txt"),
                                f"{name} has {os.path.relpath(os.path.realpath(folder), ROOT) or '.'}/ of the checkout on "
                                f"its include path; a target sees only the headers its libraries publish (app_headers)"))
    for path in tracked_files(manifest.skipped):
        users = manifest.owners(path)
        with open(path, encoding="utf-8", errors="replace") as source:
            includes = includes_of(source.read())
        for include, quoted, problem in includes:
            if problem:
                refused.append((path, problem))
        if not users:
            # A header is on no include path unless a target publishes it, but a source outside
            # the build (a tool run by hand) may stand on the system alone.
            if path.endswith(HEADER_SUFFIXES) or any(manifest.spellings.get(include) for include, _, _ in includes):
                unowned.append(path)
            continue
        for user in sorted(users):
            allowed, who = manifest.allowed(user, path, strict=True)
            for include, quoted, problem in includes:
                if problem:
                    continue
                header, problem = resolve(include, quoted, path, user)
                if problem:
                    refused.append((path, problem))
                if not header:
                    continue
                header_owners = manifest.owners(header)
                if not header_owners:
                    continue  # reported as a file of no target
                kept = {manifest.kept_to_itself[o] for o in header_owners if o in manifest.kept_to_itself}
                if kept & published.get(path, set()):
                    refused.append((path, f"a header {' and '.join(sorted(kept))} publishes includes "
                                          f"{os.path.relpath(header, ROOT)}, which {' and '.join(sorted(kept))} keeps "
                                          f"to itself, so its users could not compile it: move what they need into a "
                                          f"public header"))
                if header_owners & allowed and all(manifest.direct_ok(user, owner) for owner in header_owners):
                    continue
                key = (path, f'"{include}"' if quoted else f"<{include}>")
                problems.setdefault(key, (header, header_owners, [], []))
                problems[key][2].append(who)
                problems[key][3].append(user)
    return problems, unowned, refused


def project_folder(candidate):
    """Whether CANDIDATE is a folder of the checkout (the build folders left out)."""
    real = os.path.realpath(candidate)
    return os.path.isdir(real) and (real == ROOT or real.startswith(ROOT + os.sep)) and not in_build_folder(real)


def project_file(candidate):
    """The checkout's file at CANDIDATE (a link of an include folder followed), or None for a
    file of a build folder (generated) or of the system, which is no layer's."""
    real = os.path.realpath(candidate)
    if real.startswith(ROOT + os.sep) and not in_build_folder(real):
        return real
    return None


def check_links(manifest):
    targets = manifest.targets
    problems = [f"{name} links {entry}, which the check cannot follow; link project targets by name, packages "
                f"of the system by their imported targets" for name, entry in dict.fromkeys(manifest.badlinks)]
    problems += [f"{name} compiles {entry}, which the check cannot follow (objects of another target); link the "
                 f"target by name instead" for name, entry in manifest.badsources]
    for target in sorted(targets.values(), key=lambda t: t.name):
        floor = target.floor()
        if target.test_side():
            # The mark lifts the floors, so it goes only on test code: a program or library of
            # what ships marked so would link anything.
            for source in target.sources:
                parts = os.path.relpath(source, ROOT).split(os.sep)
                if parts[0] not in TEST_FOLDERS and "tests" not in parts[:-1] \
                        and not in_build_folder(os.path.realpath(source)):
                    problems.append(f"{target.name} ({target.folder()}) is marked as test code and compiles "
                                    f"{os.path.relpath(source, ROOT)}, which is no test's source (tests/, "
                                    f"{', '.join(f'{folder}/' for folder in TEST_FOLDERS)})")
            continue
        for source in target.sources:
            if "tests" in os.path.relpath(source, ROOT).split(os.sep):
                problems.append(f"{target.name} ({target.folder()}) compiles {os.path.relpath(source, ROOT)}, a source "
                                f"of a tests/ folder, and is not a test")
            elif not source.startswith(target.source_dir + os.sep) and not in_build_folder(os.path.realpath(source)):
                problems.append(f"{target.name} ({target.folder()}) compiles {os.path.relpath(source, ROOT)}, a source "
                                f"of another folder; link the library that folder makes")
        for dep in target.links:
            if dep not in targets:
                continue
            dep_floor = targets[dep].floor()
            if dep in DIRECT_ONLY and target.name not in DIRECT_ONLY[dep]:
                problems.append(f"{target.name} ({target.folder()}) links {dep}, which only "
                                f"{', '.join(sorted(DIRECT_ONLY[dep] - {dep}))} and tests link")
            elif targets[dep].test_side():
                problems.append(f"{target.name} ({target.folder()}) links {dep} ({targets[dep].folder()}), which only tests may link")
            elif floor not in FLOORS or dep_floor not in FLOORS:
                problems.append(f"{target.name} ({target.folder()}) is outside the floors or links {dep} "
                                f"({targets[dep].folder()}) outside them")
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
        on = ", ".join(f"`{dep}`" for dep in deps) or "(system libraries only)"
        lines.append(f"| `{target.name}` | `{target.folder()}/` | {on} | {target.purpose} |")
    lines += ["", END]
    return "\n".join(lines)


def object_target(path):
    match = re.search(r"(?:^|/)CMakeFiles/([^/]+)\.dir/", path)
    return match.group(1) if match else None


def read_deps(build_dir):
    """{object: [files it read]} as the compiler recorded them (ninja -t deps)."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = line.split(": #deps")[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def direct_includers(build_dir, obj, wanted):
    """{file of WANTED: the files that include it directly} for OBJ, from the include tree the
    compiler prints (-H) when it preprocesses the object's source again."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as listing:
        commands = json.load(listing)
    entry, args = None, []
    for item in commands:
        words = shlex.split(item["command"]) if "command" in item else list(item["arguments"])
        if item.get("output") == obj or any(a == "-o" and b == obj for a, b in zip(words, words[1:])):
            entry, args = item, words
            break
    if not entry:
        return None
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        kept.append(arg)
    # Headers skipped as already included are listed too: a direct include after one through
    # another header counts.
    run = subprocess.run(kept + ["-E", "-H", "-fshow-skipped-includes", "-o", os.devnull], cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode:
        return None
    stack, found = [os.path.realpath(os.path.join(entry["directory"], entry["file"]))], {}
    for line in run.stderr.splitlines():
        match = re.match(r"^(\.+) (.*)$", line)
        if not match:
            continue
        depth, real = len(match.group(1)), os.path.realpath(os.path.join(entry["directory"], match.group(2)))
        del stack[depth:]
        if real in wanted:
            found.setdefault(real, set()).add(stack[-1])
        stack.append(real)
    return found


SYSTEM_FOLDERS = ("/usr/", "/lib/", "/lib64/", "/opt/")


class Copies:
    """Whether a file of the build folder is a copy of a file of the checkout (by contents)."""

    def __init__(self):
        self.by_size = None

    def original(self, path):
        if self.by_size is None:
            self.by_size = {}
            for tracked in tracked_files([]):
                self.by_size.setdefault(os.path.getsize(tracked), []).append(tracked)
        try:
            size = os.path.getsize(path)
            if size not in self.by_size:
                return None
            with open(path, "rb") as copy:
                text = copy.read()
            for tracked in self.by_size[size]:
                with open(tracked, "rb") as original:
                    if original.read() == text:
                        return tracked
        except OSError:
            return None
        return None


def check_built(manifest, build_dir):
    """The objects' reads held to their targets' libraries: a list of problems."""
    problems = []
    copies = Copies()
    for obj, files in sorted(read_deps(build_dir).items()):
        user = object_target(obj)
        reads = []
        for spelled in files:
            real = os.path.realpath(os.path.join(build_dir, spelled))
            if real.startswith(ROOT + os.sep) and not in_build_folder(real):
                reads.append(real)
            elif in_build_folder(real):
                # A file of the build folder is the target's that makes it; a copy of the
                # checkout's file, or one no target makes, would hide what it stands for.
                original = copies.original(real)
                if original:
                    problems.append(f"{obj} ({user}) read {os.path.relpath(real, ROOT)}, a copy of "
                                    f"{os.path.relpath(original, ROOT)} in the build folder; include the header from "
                                    f"the library that publishes it")
                elif not manifest.file_owners.get(real):
                    problems.append(f"{obj} ({user}) read {os.path.relpath(real, ROOT)}, a file of the build folder "
                                    f"that no target makes (list it with app_generated, or among the sources of the "
                                    f"target whose command makes it)")
                else:
                    reads.append(real)
            elif not real.startswith(SYSTEM_FOLDERS) and not any(real.startswith(folder + os.sep)
                                                                  for folder in manifest.readable):
                problems.append(f"{obj} ({user}) read {real}, outside the checkout, its build folders and the "
                                f"system's folders")
        if not reads:
            continue
        if user not in manifest.targets:
            problems.append(f"{obj} read {os.path.relpath(reads[0], ROOT)} and is an object of no target the check knows")
            continue
        own = next((path for path in reads if path in manifest.source_links), None)
        allowed, who = manifest.allowed(user, own)
        direct = {}
        for real in reads:
            owners = manifest.owners(real)
            rel = os.path.relpath(real, ROOT)
            if not owners:
                problems.append(f"{obj} ({user}) read {rel}, a file of the checkout that belongs to no target "
                                f"(no target compiles it or publishes it)")
            elif not owners & allowed and all(manifest.targets[o].test_side() for o in owners) \
                    and not manifest.targets[user].test_side():
                problems.append(f"{obj} ({who}) read {rel}, a file of {' or '.join(sorted(owners))}, which what "
                                f"ships may not read")
            elif not owners & allowed:
                problems.append(f"{obj} ({who}) read {rel}, a header of {' or '.join(sorted(owners))}, which it does "
                                f"not compile against (declare it among the DEPS of {user})")
            elif not all(manifest.direct_ok(user, owner) for owner in owners):
                direct[real] = owners
        if direct:
            includers = direct_includers(build_dir, obj, set(direct))
            if includers is None:
                problems.append(f"{obj} ({user}) read {os.path.relpath(next(iter(direct)), ROOT)}, and the check "
                                f"cannot preprocess it again (compile_commands.json) to see who included it")
                continue
            for real, owners in sorted(direct.items()):
                for includer in sorted(includers.get(real, ())):
                    including = manifest.owners(includer)
                    if not including or any(not manifest.direct_ok(name, owner) for name in including for owner in owners):
                        problems.append(f"{os.path.relpath(includer, ROOT)} ({', '.join(sorted(including)) or 'no target'}) "
                                        f"includes {os.path.relpath(real, ROOT)} of {', '.join(sorted(owners))}, which only "
                                        f"{', '.join(sorted(set().union(*(DIRECT_ONLY[o] for o in owners))))} and tests include")
    return list(dict.fromkeys(problems))


def read_listing(build_dir):
    """{kind: {target: [files]}} as the build generated them (layers-files.tsv): "archive" and
    "objects" (what the symbols are read from), "members" (a library's own objects), "program"."""
    path = os.path.join(build_dir, "layers-files.tsv")
    if not os.path.exists(path):
        sys.exit(f"layers: {path} is missing; configure {build_dir} with CMake first")
    listed = {"archive": {}, "objects": {}, "members": {}, "program": {}}
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            kind, name, found = line.rstrip("\n").split("\t")
            listed.setdefault(kind, {})[name] = [item for item in found.split(";") if item]
    return listed


def read_files(build_dir):
    """{target: [archive or objects]}: what the check of the symbols reads."""
    listed = read_listing(build_dir)
    return {**listed["objects"], **listed["archive"]}


def check_archives(manifest, build_dir):
    """Each library that may ship holds only its own objects: one named among its sources, or
    to the archiver, would bring code of another target in unseen."""
    targets, listed, problems = manifest.targets, read_listing(build_dir), []
    for name, archives in sorted(listed["archive"].items()):
        if name not in targets or targets[name].test_side():
            continue
        own = {os.path.basename(path) for path in listed["members"].get(name, [])}
        for archive in archives:
            if not os.path.exists(archive):
                continue  # not built in this configuration
            run = subprocess.run(["ar", "t", archive], capture_output=True, text=True)
            if run.returncode:
                problems.append(f"{name} ({targets[name].folder()}): its archive {os.path.relpath(archive, ROOT)} "
                                f"cannot be read (ar t)")
                continue
            for member in sorted(set(run.stdout.split()) - own):
                problems.append(f"{name} ({targets[name].folder()}) archives {member}, which is none of its own "
                                f"objects; link the library that makes it")
    return problems


def link_words(build_dir, command):
    """The words of a link command, response files (@file) read; None when one is gone (ninja
    removes them after a successful build), since the check cannot see what they held."""
    words = []
    for word in shlex.split(command):
        if not word.startswith("@"):
            words.append(word)
            continue
        path = os.path.join(build_dir, word[1:])
        if not os.path.isfile(path):
            return None
        with open(path, encoding="utf-8") as response:
            words += shlex.split(response.read())
    return words


def check_link_lines(manifest, build_dir):
    """What each program that may ship is linked with, as the build runs it: every file of the
    checkout or a build folder on its link line is its own object or the archive of a library
    it links that may ship, whatever property, flag or variable put it there."""
    targets, listed, problems = manifest.targets, read_listing(build_dir), []
    version_script = os.path.join(ROOT, "cmake", "ubsan-exports.map")
    for name, programs in sorted(listed["program"].items()):
        if name not in targets or targets[name].test_side():
            continue
        allowed = {os.path.realpath(path) for path in listed["objects"].get(name, []) + programs}
        for dep in closure(targets, [name]):
            if not targets[dep].test_side():
                allowed |= {os.path.realpath(path) for path in listed["archive"].get(dep, [])}
        allowed.add(version_script)
        for program in programs:
            run = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", "-s", os.path.relpath(program, build_dir)],
                                 capture_output=True, text=True)
            lines = [line for line in run.stdout.splitlines() if line.strip()]
            if run.returncode or not lines:
                problems.append(f"{name} ({targets[name].folder()}): the check cannot read its link command "
                                f"(ninja -t commands)")
                continue
            words = link_words(build_dir, lines[-1])
            if words is None:
                problems.append(f"{name} ({targets[name].folder()}): its link command names a response file that "
                                f"is gone; build with -d keeprsp, or without response files, for the check")
                continue
            parts = []
            for index, word in enumerate(words):
                if word.startswith("-Wl,"):
                    parts += word[4:].split(",")
                elif word in ("-L", "-Xlinker") and index + 1 < len(words):
                    continue  # the next word is read as it comes
                elif word.startswith("-L"):
                    parts.append(word[2:])
                else:
                    parts.append(word)
            for part in parts:
                if part.startswith("-"):
                    if "=" not in part:
                        continue
                    part = part.split("=", 1)[1]
                path = os.path.join(build_dir, part)
                if not part or not os.path.exists(path):
                    continue
                real = os.path.realpath(path)
                if not (real.startswith(ROOT + os.sep) or in_build_folder(real)) or real in allowed:
                    continue
                owners = [other for other, found in listed["archive"].items()
                          if real in {os.path.realpath(item) for item in found}]
                what = f"the archive of {', '.join(owners)}" if owners else "no library's archive it links"
                problems.append(f"{name} ({targets[name].folder()}) is linked with {os.path.relpath(real, ROOT)}, "
                                f"{what}; link project libraries by name, among its DEPS, if their floor allows")
    return list(dict.fromkeys(problems))


# Raised when what the cache of the symbols holds changes meaning.
SYMBOLS_FORMAT = 2


def symbols_of(build_dir, paths):
    """{path: (defined, strong, undefined)} of the external symbols of each archive or object
    (nm), from a cache in the build folder for files unchanged since the last run."""
    cache_path = os.path.join(build_dir, "layers-symbols.json")
    try:
        with open(cache_path, encoding="utf-8") as cached:
            cache = json.load(cached)
    except (OSError, ValueError):
        cache = {}
    result, stale = {}, []
    for path in paths:
        try:
            info = os.stat(path)
        except OSError:
            continue  # not built in this configuration
        key = [info.st_size, info.st_mtime_ns, SYMBOLS_FORMAT]
        entry = cache.get(path)
        if entry and entry[0] == key:
            result[path] = tuple(set(names) for names in entry[1:])
        else:
            stale.append((path, key))
    # A few files a call, in parallel: nm's own time is most of the check's.
    batches = [stale[i::4] for i in range(4) if stale[i::4]]
    runs = [(batch, subprocess.Popen(["nm", "-A", "-g", "-P", "--no-sort"] + [path for path, _ in batch],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
            for batch in batches]
    for batch, run in runs:
        found = {path: (set(), set(), set()) for path, _ in batch}
        # "archive[member]: name type ..." or "object: name type ..."
        for line in run.stdout:
            head, _, rest = line.partition(": ")
            fields = rest.split()
            if len(fields) < 2:
                continue
            path = head.split("[", 1)[0]
            sets = found.get(path)
            if sets is None:
                continue
            name, kind = fields[0], fields[1]
            # A weak reference ("w", "v") is a use: the program that links the definer resolves it.
            if kind in ("U", "w", "v"):
                sets[2].add(name)
            else:
                sets[0].add(name)
                if kind not in ("W", "V", "u"):
                    sets[1].add(name)
        run.stdout.close()
        run.wait()
        for path, key in batch:
            result[path] = found[path]
            cache[path] = [key] + [sorted(names) for names in found[path]]
    if stale:
        with open(cache_path + ".tmp", "w", encoding="utf-8") as out:
            json.dump(cache, out)
        os.replace(cache_path + ".tmp", cache_path)
    return result


def check_symbols(manifest, build_dir):
    """What ships calls only what its own libraries (or the system's) define: each library's and
    program's undefined symbols defined by another target of the project must be defined in the
    libraries it links. A function of a higher floor declared locally and called is refused."""
    targets, files = manifest.targets, read_files(build_dir)
    # Test programs' own objects are left out: nothing that ships can reach them.
    wanted = [path for name, paths in files.items() for path in paths
              if not (name in targets and targets[name].type == "EXECUTABLE" and targets[name].test_side())]
    table = symbols_of(build_dir, wanted)
    defined, strong, undefined = {}, {}, {}
    for name, paths in files.items():
        mine = [table[path] for path in paths if path in table]
        defined[name] = set().union(*(entry[0] for entry in mine))
        strong[name] = set().union(*(entry[1] for entry in mine))
        undefined[name] = set().union(*(entry[2] for entry in mine)) - defined[name]
    definers = {}
    for name in files:
        # Test programs' own code defines nothing a library could reach: the application would not link.
        if name in targets and targets[name].type == "EXECUTABLE" and targets[name].test_side():
            continue
        for symbol in strong[name]:
            definers.setdefault(symbol, set()).add(name)
    found = []
    for name in sorted(files):
        target = targets.get(name)
        if target is None or target.test_side() or name not in undefined:
            continue
        reach = closure(targets, [name])
        own = set().union(*(defined.get(dep, set()) for dep in reach))
        for symbol in sorted(undefined[name] - own):
            others = definers.get(symbol, set()) - reach
            if others:
                found.append((name, symbol, sorted(others), "uses"))
        # A weak definition that a library of what ships outside its reach defines strongly is
        # replaced by that one wherever both are linked: a call upwards by another name.
        for symbol in sorted(defined[name] - strong[name]):
            others = {other for other in definers.get(symbol, set()) - reach
                      if other in targets and not targets[other].test_side()}
            if others:
                found.append((name, symbol, sorted(others), "defines weakly"))
    if not found:
        return []
    demangled = subprocess.run(["c++filt"], input="\n".join(symbol for _, symbol, _, _ in found), capture_output=True,
                               text=True).stdout.splitlines()
    problems = []
    for (name, symbol, others, how), readable in zip(found, demangled + [s for _, s, _, _ in found][len(demangled):]):
        where = ", ".join(f"{other} ({targets[other].folder()})" if other in targets else other for other in others)
        if how == "uses":
            problems.append(f"{name} ({targets[name].folder()}) uses {readable}, which {where} defines and {name} "
                            f"does not link (declare the library among its DEPS, if its floor allows)")
        else:
            problems.append(f"{name} ({targets[name].folder()}) defines {readable} weakly, which {where} defines "
                            f"too and {name} does not link: that definition would replace its own")
    return problems


def include_problems(manifest):
    """The before-build check of the includes, as the lines it prints."""
    targets, lines = manifest.targets, []
    problems, unowned, refused = check_includes(manifest)
    for (path, include), (header, header_owners, users, names) in sorted(problems.items()):
        rel = os.path.relpath(path, ROOT)
        declared = {os.path.relpath(os.path.join(targets[name].source_dir, "CMakeLists.txt"), ROOT) for name in names}
        restricted = sorted(owner for owner in header_owners if owner in DIRECT_ONLY)
        kept = sorted(manifest.kept_to_itself[o] for o in header_owners if o in manifest.kept_to_itself)
        if kept:
            lines.append(f'{rel}: #include {include} is a header {" and ".join(kept)} keeps to itself '
                         f'(for its own sources and tests: {" and ".join(sorted(header_owners))}); '
                         f'use what its public headers offer')
        elif restricted and all(owner in manifest.allowed(name, path, True)[0] for name in names for owner in header_owners):
            only = sorted(set().union(*(DIRECT_ONLY[owner] for owner in restricted)))
            lines.append(f'{rel}: #include {include} is a header of {" or ".join(restricted)}, which only '
                         f'{", ".join(only)} and tests include')
        else:
            lines.append(f'{rel}: #include {include} is a header of {" or ".join(sorted(header_owners))}, '
                         f'which {", ".join(sorted(users))} does not compile against (declare it in '
                         f'{", ".join(sorted(declared))})')
    for path, problem in dict.fromkeys(refused):
        lines.append(f"{os.path.relpath(path, ROOT)}: {problem}")
    for path in unowned:
        kind = "header" if path.endswith(HEADER_SUFFIXES) else "source"
        lines.append(f"{os.path.relpath(path, ROOT)}: a {kind} that belongs to no target of the build "
                     f"(no target compiles or publishes it)")
    return lines


def setup(build_dir, root=None):
    """The manifest of BUILD_DIR, with the checkout at ROOT (this one's by default)."""
    global ROOT, BUILD_DIR, BUILD_FOLDERS
    ROOT = os.path.realpath(root) if root else ROOT
    BUILD_DIR = build_dir
    BUILD_FOLDERS = sorted(set(find_build_folders()) | {os.path.realpath(build_dir)})
    return Manifest(build_dir)


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    write = "--write-readme" in argv
    built = "--built" in argv
    args = [arg for arg in argv if arg not in ("--write-readme", "--built")]
    build_dir = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "check"))
    manifest = setup(build_dir)
    targets = manifest.targets

    if built:
        problems = (check_built(manifest, build_dir) + check_symbols(manifest, build_dir)
                    + check_archives(manifest, build_dir) + check_link_lines(manifest, build_dir))
        for problem in problems:
            print("layers: " + problem)
        if problems:
            print("layers: check of what the objects read failed")
            return 1
        print(f"layers: every object read only headers of its target's libraries, and what ships uses only "
              f"symbols of what it links or of the system ({len(targets)} targets)")
        return 0

    failed = False
    # A circle leaves the libraries without floors to order: report it, and still check the rest.
    cycle = find_cycle(targets)
    graph = None
    if cycle:
        print("layers: the libraries link in a circle: " + " -> ".join(cycle))
        failed = True
    else:
        graph = library_graph(targets)
        print("layers: the library graph (each library and what it stands on directly):")
        for target, deps in graph:
            print(f"  {target.name:22} {', '.join(deps) or '-'}")

    for problem in check_links(manifest):
        print("layers: " + problem)
        failed = True

    for problem in include_problems(manifest):
        print("layers: " + problem)
        failed = True

    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < start:
        print("layers: README.md has no map of the layers (the lines the map goes between are missing)")
        return 1
    wanted = text if graph is None else text[:start] + readme_map(graph) + text[stop + len(END):]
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
