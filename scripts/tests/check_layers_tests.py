#!/usr/bin/env python3
"""scripts/check-layers.py: every way of spelling an include is read, or refused, never passed
over; and every way found to put a library below its floor, or test code into what ships, is
refused, in a small tree of the project's own CMake files that tries them all at once."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)
ROOT = check_layers.ROOT


def read(text):
    return [(path, problem is not None) for path, _, problem in check_layers.includes_of(text)]


class IncludeReader(unittest.TestCase):
    def test_spellings_that_reach_a_header_are_read(self):
        cases = [
            ('#include "url/X.h"\n', [("url/X.h", False)]),
            ('#include <share/core/X.h>\n', [("share/core/X.h", False)]),
            ('#include /**/ "url/X.h"\n', [("url/X.h", False)]),
            ('# /* a */ include /* b */ "url/X.h" // c\n', [("url/X.h", False)]),
            ('#import "url/X.h"\n', [("url/X.h", False)]),
            ('#include_next <url/X.h>\n', [("url/X.h", False)]),
            ('%:include "url/X.h"\n', [("url/X.h", False)]),
            ('#inc\\\nlude "url/X.h"\n', [("url/X.h", False)]),
            ('#include \\\n "url/X.h"\n', [("url/X.h", False)]),
            ('#define H "url/X.h"\n#include H\n', [("url/X.h", False)]),
            # Every definition of the macro counts, whichever branch the compiler takes.
            ('#if 1\n#define H "url/X.h"\n#else\n#define H "ns/Value.h"\n#endif\n#include H\n',
             [("url/X.h", False), ("ns/Value.h", False)]),
        ]
        for text, wanted in cases:
            with self.subTest(text=text):
                self.assertEqual(read(text), wanted)

    def test_what_cannot_be_followed_is_refused(self):
        for text in ['#include H\n', '#define H(x) #x\n#include H(url/X.h)\n', '#define H NAME\n#include H\n',
                     '#include "../ns/Value.h"\n', '#include </abs/X.h>\n', '#includes "X.h"\n',
                     '#include "url/X.h" extra\n']:
            with self.subTest(text=text):
                self.assertTrue(read(text) and all(refused for _, refused in read(text)), read(text))

    def test_text_that_is_no_directive_is_passed_over(self):
        for text in ['// #include "url/X.h"\n', '/* \n#include "url/X.h"\n */\n', 'auto s = "#include \\"url/X.h\\"";\n',
                     'auto s = R"js(\n#include "url/X.h"\n)js";\n', "int n = 1'000; // '\n",
                     '#pragma once\n', '#define INCLUDED 1\n', '#error "no #include here"\n']:
            with self.subTest(text=text):
                self.assertEqual(read(text), [])


# A tree built with the project's CMake files: a platform library (base, with a header it keeps
# to itself), a library of the shell floor, the test kit, and one library of the platform floor
# per way of breaking the layers, named after it. Each case is (library, what a refusal says);
# the libraries of the first table are only configured, those of the second built too.
FIXTURE = {
    "CMakeLists.txt": """
        cmake_minimum_required(VERSION 3.25)
        project(fixture CXX)
        set(CMAKE_CXX_STANDARD 20)
        set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
        set(APP_PCH OFF CACHE BOOL "")
        include(${REPO}/cmake/AppTargets.cmake)
        include(${REPO}/cmake/Precompiled.cmake)
        include(${REPO}/cmake/Layers.cmake)
        find_package(GTest REQUIRED)
        find_package(Threads REQUIRED)
        add_subdirectory(testkit)
        add_subdirectory(shell)
        app_add_folders(${CMAKE_SOURCE_DIR}/platform)
        app_add_folders(${CMAKE_SOURCE_DIR}/sdk)
        """,
    "sdk/share/net/CMakeLists.txt": "app_library(share_net PURPOSE \"the share networking\")\n",
    "sdk/share/net/Net.cpp": "int net() { return 5; }\n",
    "sdk/kite/CMakeLists.txt": "app_library(kite PURPOSE \"one SDK\")\n",
    "sdk/kite/Kite.cpp": "int kite() { return 6; }\n",
    "sdk/pal/CMakeLists.txt": "app_library(pal PURPOSE \"another SDK, which links the first and the share networking\" "
                              "DEPS kite share_net)\n",
    "sdk/pal/Pal.cpp": "int pal() { return 7; }\n",
    "testkit/CMakeLists.txt": """
        app_test_side_folder()
        app_library(testkit PURPOSE "test helpers")
        add_library(testkit_objects OBJECT Extra.cpp)
        """,
    "testkit/Kit.h": "namespace kit { int helper(); }\n",
    "testkit/Kit.cpp": "#include \"testkit/Kit.h\"\nint kit::helper() { return 1; }\n",
    "testkit/Extra.cpp": "namespace kit { int extra() { return 2; } }\n",
    "shell/CMakeLists.txt": "app_library(shellish PURPOSE \"the shell\" DEPS base)\n",
    "shell/Answer.h": "namespace shellish { int answer(); }\n",
    "shell/Answer.cpp": "#include \"shell/Answer.h\"\n#include \"base/Base.h\"\nint shellish::answer() { return base::value(); }\n",
    "platform/base/CMakeLists.txt": "app_library(base PURPOSE \"the base\")\n",
    "platform/base/Base.h": "namespace base { int value(); }\n",
    "platform/base/BaseInternal.h": "namespace base { inline int secret() { return 3; } }\n",
    "platform/base/Base.cpp": "#include \"base/Base.h\"\n#include \"base/BaseInternal.h\"\nint base::value() { return secret(); }\n",
    "platform/base/detail/Hidden.inl": "// in a folder no target has\n",
    "platform/good/CMakeLists.txt": "app_library(good PURPOSE \"a library that keeps the rules\" DEPS base)\n",
    "platform/good/Good.cpp": "#include \"base/Base.h\"\nint good() { return base::value(); }\n",
    "platform/leaky/CMakeLists.txt": "app_library(leaky PURPOSE \"publishes a header that includes an internal one\")\n",
    "platform/leaky/Leaky.h": "#include \"leaky/LeakyInternal.h\"\n",
    "platform/leaky/LeakyInternal.h": "int leaky();\n",
    "platform/leaky/Leaky.cpp": "#include \"leaky/Leaky.h\"\nint leaky() { return 4; }\n",
    # Tests: a library with a concurrency suite beside a plain one, and one with plain suites
    # alone, whose test program a ThreadSanitizer configuration does not define.
    "platform/suites/CMakeLists.txt": "app_library(suites PURPOSE \"a library with concurrency suites\")\n",
    "platform/suites/Suites.h": "int suites();\n",
    "platform/suites/Suites.cpp": "#include \"suites/Suites.h\"\nint suites() { return 8; }\n",
    "platform/suites/tests/SuitesTests.cpp": "#include \"suites/Suites.h\"\nTEST(Suites, Plain) {}\n",
    "platform/suites/tests/SuitesConcurrencyTests.cpp": "#include \"suites/Suites.h\"\n#include \"shell/Answer.h\"\n"
                                                       "TEST(SuitesConcurrency, Both) {}\n",
    "platform/quiet/CMakeLists.txt": "app_library(quiet PURPOSE \"a library with plain suites alone\")\n",
    "platform/quiet/Quiet.h": "int quiet();\n",
    "platform/quiet/Quiet.cpp": "#include \"quiet/Quiet.h\"\nint quiet() { return 9; }\n",
    "platform/quiet/tests/QuietSupport.h": "#include \"quiet/Quiet.h\"\n",
    "platform/quiet/tests/QuietTests.cpp": "#include \"quiet/Quiet.h\"\n#include \"QuietSupport.h\"\n"
                                           "TEST(Quiet, Plain) {}\n",
}

# (library, its CMake lines after app_library, its source, what the refusal says)
CONFIGURED = [
    ("alias_testkit", "add_library(kit::testkit ALIAS testkit)\ntarget_link_libraries(alias_testkit PRIVATE kit::testkit)",
     "", "alias_testkit (platform/alias_testkit) links testkit (testkit), which only tests may link"),
    ("alias_in_deps", "", "DEPS kit::testkit2",
     "alias_in_deps (platform/alias_in_deps) links testkit (testkit), which only tests may link"),
    ("alias_upward", "add_library(top::shellish ALIAS shellish)\ntarget_link_libraries(alias_upward PRIVATE top::shellish)",
     "", "alias_upward (platform/alias_upward) links shellish of the higher floor shell/"),
    ("imported_file", "add_library(kit_archive STATIC IMPORTED GLOBAL)\n"
     "set_target_properties(kit_archive PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/testkit/libtestkit.a)\n"
     "target_link_libraries(imported_file PRIVATE kit_archive)", "", "imported_file links kit_archive (its file"),
    ("imported_links", "add_library(kit_package INTERFACE IMPORTED GLOBAL)\n"
     "set_target_properties(kit_package PROPERTIES INTERFACE_LINK_LIBRARIES testkit)\n"
     "target_link_libraries(imported_links PRIVATE kit_package)", "",
     "imported_links (platform/imported_links) links testkit (testkit), which only tests may link"),
    ("by_path", "target_link_libraries(by_path PRIVATE ${CMAKE_BINARY_DIR}/testkit/libtestkit.a)", "",
     "/build/testkit/libtestkit.a, which the check cannot follow"),
    ("by_flag", "target_link_libraries(by_flag PRIVATE -ltestkit)", "", "by_flag links -ltestkit (a project target's file, not the target)"),
    ("by_folder", "target_link_directories(by_folder PRIVATE ${CMAKE_BINARY_DIR}/testkit)", "",
     "by_folder links LINK_DIRECTORIES"),
    ("by_option", "target_link_options(by_option PRIVATE ${CMAKE_BINARY_DIR}/testkit/libtestkit.a)", "",
     "by_option links LINK_OPTIONS"),
    ("link_condition", "target_link_libraries(link_condition PRIVATE $<$<BOOL:1>:shellish>)", "",
     "link_condition links $<$<BOOL:1>:shellish>"),
    ("link_file", "target_link_libraries(link_file PRIVATE $<TARGET_FILE:testkit>)", "", "link_file links $<TARGET_FILE:testkit>"),
    ("interface_up", "target_link_libraries(interface_up INTERFACE shellish)", "",
     "interface_up (platform/interface_up) links shellish of the higher floor shell/"),
    ("internals_link", "target_link_libraries(internals_link PRIVATE base_internals)", "",
     "internals_link (platform/internals_link) links base_internals (platform/base), which only tests may link"),
    ("objects", "target_sources(objects PRIVATE $<TARGET_OBJECTS:testkit_objects>)", "",
     "objects compiles $<TARGET_OBJECTS:testkit_objects>"),
    ("foreign_source", "target_sources(foreign_source PRIVATE ${CMAKE_SOURCE_DIR}/shell/Answer.cpp)", "",
     "foreign_source (platform/foreign_source) compiles shell/Answer.cpp, a source of another folder"),
    ("tests_source", "target_sources(tests_source PRIVATE helpers/tests/Helper.cpp)", "",
     "compiles platform/tests_source/helpers/tests/Helper.cpp, a source of a tests/ folder"),
    ("include_root", "target_compile_options(include_root PRIVATE -I${CMAKE_SOURCE_DIR})", "",
     "include_root has ./ of the checkout on its include path"),
    ("angle_up", "", "#include <shell/Answer.h>\n", "#include <shell/Answer.h> is a header of shellish"),
    ("comment_split", "", "#include /**/ \"shell/Answer.h\"\n", "is a header of shellish"),
    ("digraph", "", "%:include \"shell/Answer.h\"\n", "is a header of shellish"),
    ("spliced", "", "#inc\\\nlude \"shell/Answer.h\"\n", "is a header of shellish"),
    ("imported_spelling", "", "#import \"shell/Answer.h\"\n", "is a header of shellish"),
    ("macro", "", "#if 0\n#define H \"base/Base.h\"\n#else\n#define H \"shell/Answer.h\"\n#endif\n#include H\n",
     "is a header of shellish"),
    ("climbs", "", "#include \"../../shell/Answer.h\"\n", "leaves its folder"),
    ("internal_include", "", "#include \"base/BaseInternal.h\"\n",
     "#include \"base/BaseInternal.h\" is a header base keeps to itself"),
    ("direct_links", "set_property(TARGET direct_links APPEND PROPERTY INTERFACE_LINK_LIBRARIES_DIRECT testkit)", "",
     "direct_links (platform/direct_links) links testkit (testkit), which only tests may link"),
    ("object_source", "set_source_files_properties(${CMAKE_BINARY_DIR}/stray.o PROPERTIES GENERATED TRUE)\n"
     "target_sources(object_source PRIVATE ${CMAKE_BINARY_DIR}/stray.o)", "", "object_source compiles /"),
    ("external_object", "set_source_files_properties(stray.dat PROPERTIES GENERATED TRUE EXTERNAL_OBJECT TRUE)\n"
     "target_sources(external_object PRIVATE stray.dat)", "", "external_object compiles /"),
    ("handed_sources", "target_sources(handed_sources INTERFACE ${CMAKE_SOURCE_DIR}/testkit/Extra.cpp)", "",
     "handed_sources compiles INTERFACE_SOURCES"),
    ("archiver_option", "set_property(TARGET archiver_option PROPERTY STATIC_LIBRARY_OPTIONS stray.dat)", "",
     "archiver_option links STATIC_LIBRARY_OPTIONS stray.dat"),
    ("link_flags", "set_property(TARGET link_flags PROPERTY LINK_FLAGS \"-Wl,-O1 ../testkit/libtestkit.a\")", "",
     "link_flags links LINK_FLAGS"),
    ("linker_words", "target_link_options(linker_words PRIVATE LINKER:--as-needed,stray.dat)", "",
     "linker_words links LINK_OPTIONS LINKER:--as-needed,stray.dat"),
    ("imported_options", "add_library(kit_options INTERFACE IMPORTED GLOBAL)\n"
     "set_property(TARGET kit_options PROPERTY INTERFACE_LINK_OPTIONS ${CMAKE_BINARY_DIR}/testkit/libtestkit.a)\n"
     "target_link_libraries(imported_options PRIVATE kit_options)", "", "imported_options links kit_options (its INTERFACE_LINK_OPTIONS"),
    ("imported_sources", "add_library(kit_sources INTERFACE IMPORTED GLOBAL)\n"
     "set_property(TARGET kit_sources PROPERTY INTERFACE_SOURCES ${CMAKE_SOURCE_DIR}/testkit/Extra.cpp)\n"
     "target_link_libraries(imported_sources PRIVATE kit_sources)", "", "imported_sources links kit_sources (its INTERFACE_SOURCES"),
    ("imported_libname", "add_library(kit_libname INTERFACE IMPORTED GLOBAL)\n"
     "set_property(TARGET kit_libname PROPERTY IMPORTED_LIBNAME testkit)\n"
     "target_link_libraries(imported_libname PRIVATE kit_libname)", "",
     "imported_libname links kit_libname (its IMPORTED_LIBNAME testkit)"),
    # The mark of test code lifts the floors: on a library of what ships it would let it link anything.
    ("marked", "app_test_side(marked)\ntarget_link_libraries(marked PRIVATE testkit)", "",
     "marked (platform/marked) is marked as test code and compiles platform/marked/marked.cpp"),
]

# A source that compiles only where a unity batch or the precompiled header brings its include.
LACKS_INCLUDE = "#include <string>\nint lacks_include() { std::vector<std::string> v; return int(v.size()); }\n"

# Built as well: what only the objects or the archives show.
BUILT = [
    ("upcall", "", "namespace shellish { int answer(); }\nint upcall() { return shellish::answer(); }\n",
     "upcall (platform/upcall) uses shellish::answer(), which shellish (shell) defines"),
    ("testcall", "", "namespace kit { int helper(); }\nint testcall() { return kit::helper(); }\n",
     "testcall (platform/testcall) uses kit::helper(), which testkit (testkit) defines"),
    ("copy", "configure_file(${CMAKE_SOURCE_DIR}/shell/Answer.h ${CMAKE_BINARY_DIR}/copied/Answer.h COPYONLY)\n"
     "target_include_directories(copy PRIVATE ${CMAKE_BINARY_DIR}/copied)", "#include \"Answer.h\"\n",
     "build/copied/Answer.h, a copy of shell/Answer.h"),
    ("forged", "file(WRITE ${CMAKE_BINARY_DIR}/forged/Forged.h \"int answer();\\n\")\n"
     "target_include_directories(forged PRIVATE ${CMAKE_BINARY_DIR}/forged)", "#include \"Forged.h\"\n",
     "build/forged/Forged.h, a file of the build folder that no target makes"),
    ("outside", "target_include_directories(outside PRIVATE ${OUTSIDE})", "#include \"Outside.h\"\n",
     "Outside.h, outside the checkout"),
    # A weak reference is resolved by whatever program links the definer.
    ("weakcall", "", "namespace shellish { __attribute__((weak)) int answer(); }\n"
     "int weakcall() { return &shellish::answer ? shellish::answer() : 0; }\n",
     "weakcall (platform/weakcall) uses shellish::answer(), which shellish (shell) defines"),
    # A weak default that a higher floor's definition replaces where both are linked.
    ("weakdefault", "", "namespace shellish { __attribute__((weak)) int answer() { return 0; } }\n"
     "int weakdefault() { return shellish::answer(); }\n",
     "weakdefault (platform/weakdefault) defines shellish::answer() weakly, which shellish (shell) defines too"),
    # Another target's object archived under a name no option check reads as an object.
    ("archived", "add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/stray.dat\n"
     "  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:testkit_objects> ${CMAKE_CURRENT_BINARY_DIR}/stray.dat\n"
     "  DEPENDS testkit_objects)\n"
     "add_custom_target(archived_stray DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/stray.dat)\n"
     "add_dependencies(archived archived_stray)\n"
     "set_property(TARGET archived PROPERTY STATIC_LIBRARY_OPTIONS platform/archived/stray.dat)", "",
     "archived (platform/archived) archives stray.dat, which is none of its own objects"),
    # A program linked with the test kit by the folder's linker flags, which no target's
    # property holds: the link line as the build runs it shows it.
    ("linkline", "set(CMAKE_EXE_LINKER_FLAGS \"${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_BINARY_DIR}/testkit/libtestkit.a\")\n"
     "add_executable(linkline_program linkline.cpp)\ntarget_link_libraries(linkline_program PRIVATE linkline)",
     "int main() { return 0; }\n",
     "linkline_program (platform/linkline) is linked with build/testkit/libtestkit.a, the archive of testkit"),
]


class Fixture:
    """The tree above, configured, its built cases built, and what the check says of it."""

    lines = None
    top = None
    build = None

    @classmethod
    def make(cls):
        if cls.lines is not None:
            return cls.lines
        top = cls.top = tempfile.mkdtemp(prefix="layers-fixture-")
        root, outside = os.path.join(top, "tree"), os.path.join(top, "outside")
        files = dict(FIXTURE)
        files["testkit/CMakeLists.txt"] += "add_library(kit::testkit2 ALIAS testkit)\n"
        for name, cmake, source, _ in CONFIGURED + BUILT:
            deps = source if source.startswith("DEPS") else ""
            files[f"platform/{name}/CMakeLists.txt"] = f'app_library({name} PURPOSE "a break" {deps})\n{cmake}\n'
            files[f"platform/{name}/{name}.cpp"] = "" if deps else source + "int " + name + "_own() { return 0; }\n"
        files["platform/tests_source/helpers/tests/Helper.cpp"] = "int helper() { return 0; }\n"
        files["platform/lacks_include/CMakeLists.txt"] = 'app_library(lacks_include PURPOSE "a source short of an include")\n'
        files["platform/lacks_include/lacks_include.cpp"] = LACKS_INCLUDE
        for path, text in files.items():
            path = os.path.join(root, path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(textwrap.dedent(text).replace("${REPO}", ROOT).replace("${OUTSIDE}", outside))
        os.makedirs(outside)
        with open(os.path.join(outside, "Outside.h"), "w", encoding="utf-8") as out:
            out.write("int outside();\n")
        build = cls.build = os.path.join(root, "build")
        try:
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++"], check=True,
                           capture_output=True, text=True)
            wanted = ["base", "shellish", "good", "leaky", "testkit"] + [name for name, _, _, _ in BUILT]
            subprocess.run(["cmake", "--build", build, "--target"] + wanted, check=True, capture_output=True, text=True)
            manifest = check_layers.setup(build, root)
            cls.lines = (check_layers.check_links(manifest) + check_layers.include_problems(manifest)
                         + check_layers.check_built(manifest, build) + check_layers.check_symbols(manifest, build)
                         + check_layers.check_archives(manifest, build) + check_layers.check_link_lines(manifest, build))
        except subprocess.CalledProcessError as failed:
            raise AssertionError(f"the fixture did not build: {failed.stdout}{failed.stderr}")
        return cls.lines


def configuration_lines(name, *options):
    """What the check before the build says of the fixture's tree configured again as NAME."""
    Fixture.make()
    root = os.path.dirname(Fixture.build)
    build = os.path.join(root, name)
    try:
        subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++", *options],
                       check=True, capture_output=True, text=True)
    except subprocess.CalledProcessError as failed:
        raise AssertionError(f"the fixture did not configure: {failed.stdout}{failed.stderr}")
    manifest = check_layers.setup(build, root)
    return check_layers.check_links(manifest) + check_layers.include_problems(manifest)


def tearDownModule():
    if Fixture.top:
        shutil.rmtree(Fixture.top, ignore_errors=True)


class Breaks(unittest.TestCase):
    def test_each_way_around_the_layers_is_refused(self):
        lines = Fixture.make()
        for name, _, _, said in CONFIGURED + BUILT:
            with self.subTest(name=name):
                self.assertTrue(any(said in line and name in line for line in lines),
                                f"{said!r} not among:\n" + "\n".join(lines))

    def test_a_header_published_with_an_internal_one_is_refused(self):
        lines = Fixture.make()
        self.assertTrue(any("platform/leaky/Leaky.h: a header leaky publishes includes platform/leaky/LeakyInternal.h, "
                            "which leaky keeps to itself" in line for line in lines), "\n".join(lines))

    def test_links_sideways_are_refused(self):
        lines = Fixture.make()
        for said in ["pal (sdk/pal) links kite (sdk/kite) of another SDK beside it",
                     "pal (sdk/pal) links share_net, which only share_core and tests link"]:
            with self.subTest(said=said):
                self.assertIn(said, lines)

    def test_a_file_in_a_folder_no_target_has_is_refused(self):
        lines = Fixture.make()
        self.assertIn("platform/base/detail/Hidden.inl: a header that belongs to no target of the build "
                      "(no target compiles or publishes it)", lines)

    def test_what_keeps_the_rules_passes(self):
        lines = Fixture.make()
        expected = {"platform/base/detail/Hidden.inl", "platform/leaky/Leaky.h"}
        for name in ("base", "good", "shellish", "leaky", "testkit"):
            with self.subTest(name=name):
                about = [line for line in lines if (line.startswith((f"{name} (", f"platform/{name}/", f"{name}/"))
                                                    or f"({name}) read" in line) and line.split(":")[0] not in expected]
                self.assertEqual(about, [])


class LeftOut(unittest.TestCase):
    def test_a_configuration_that_leaves_tests_out_checks_only_what_it_defines(self):
        stray = "a source that belongs to no target"
        refused = 'platform/suites/tests/SuitesConcurrencyTests.cpp: #include "shell/Answer.h" is a header of shellish'
        full = Fixture.make()
        tsan = configuration_lines("build-tsan", "-DAPP_SANITIZE=thread")
        for name, lines in (("full", full), ("thread", tsan)):
            with self.subTest(configuration=name):
                about = [line for line in lines if line.startswith(("platform/suites/tests/", "platform/quiet/tests/"))]
                # The suites it compiles are held to the rules; those it leaves out are no strays.
                self.assertEqual([line for line in about if not line.startswith(refused)], [])
                self.assertTrue(any(line.startswith(refused) for line in about), "\n".join(lines))
                self.assertFalse([line for line in lines if stray in line and "/tests/" in line])
                # A file that no configuration compiles is refused in each.
                self.assertIn("platform/base/detail/Hidden.inl: a header that belongs to no target of the build "
                              "(no target compiles or publishes it)", lines)


class CompileAlone(unittest.TestCase):
    def test_a_source_short_of_an_include_is_refused(self):
        Fixture.make()
        run = subprocess.run([sys.executable, os.path.join(HERE, "..", "compile-alone.py"), Fixture.build, "4"],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        failed = {os.path.relpath(line.split()[1], os.path.dirname(Fixture.build))
                  for line in run.stdout.splitlines() if line.startswith("==== ")}
        self.assertIn("platform/lacks_include/lacks_include.cpp", failed, run.stdout)
        self.assertFalse({path for path in failed if path.startswith(("platform/good/", "platform/base/"))}, run.stdout)


if __name__ == "__main__":
    unittest.main()
