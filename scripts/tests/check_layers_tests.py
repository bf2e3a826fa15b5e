#!/usr/bin/env python3
"""The include reader of scripts/check-layers.py: every way of spelling an include is read, or
refused, never passed over."""

import importlib.util
import os
import sys
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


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


if __name__ == "__main__":
    unittest.main()
