#!/usr/bin/env python3
"""A log line's call site keeps its target for the life of the program, so
the static macros (HLOG_ERROR … HLOG_TRACE, HLOG_LIMITED, the media stack's
PELAGO_*) take only a target that is a constant, and refuse any other when
they are compiled; a target known only at run time goes through HLOG_DYN.
Each case is a small file compiled with the build's compiler and flags
(syntax only): a constant target compiles, a run-time one does not, and
the refusal is the compiler's, about the constant.

    log_targets_test.py COMPILER ROOT
"""
import os
import subprocess
import sys
import tempfile
import unittest

COMPILER, ROOT = sys.argv[1], sys.argv[2]

HEAD = """
#include <string>
#include <string_view>
#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "media/common/log.hpp"
constexpr std::string_view kTarget = "halvern_core::config";
inline constexpr const char* kTargetText = "halvern_core::run_state";
"""

# (name, body of `void f(std::string_view run_time, std::string owned)`,
# compiles)
CASES = [
    ("a literal", 'HLOG_WARN("halvern_core::config", "a line");', True),
    ("a constant string view", 'HLOG_INFO(kTarget, "a line", {"n", 1});', True),
    ("a constant text", 'HLOG_DEBUG(kTargetText, "a line");', True),
    ("a run-time target through the call made for it", 'HLOG_DYN(::halvern::log::Level::Warn, run_time, "a line");',
     True),
    ("an owned run-time target through the call made for it",
     'HLOG_DYN(::halvern::log::Level::Warn, owned, "a line");', True),
    ("a run-time view in the static macro", 'HLOG_WARN(run_time, "a line");', False),
    ("an owned string in the static macro", 'HLOG_ERROR(owned, "a line");', False),
    ("a run-time view in the rate-limited macro",
     '::halvern::log::RateLimit limit; HLOG_LIMITED(limit, ::halvern::base::Instant{}, '
     '::halvern::log::Level::Warn, run_time, "a line");', False),
    ("a run-time view in the media stack's macro", 'PELAGO_WARN(run_time, "", "a line");', False),
]


def compile_body(body):
    with tempfile.TemporaryDirectory(prefix="halvern-log-targets-") as tmp:
        src = os.path.join(tmp, "case.cpp")
        with open(src, "w") as f:
            f.write(HEAD + "\nvoid f(std::string_view run_time, std::string owned) {\n    (void)run_time;\n"
                    "    (void)owned;\n    " + body + "\n}\n")
        return subprocess.run([COMPILER, "-std=c++23", "-fsyntax-only", "-I" + ROOT, src],
                              capture_output=True, text=True)


class LogTargets(unittest.TestCase):
    def test_only_a_constant_target_compiles_in_a_static_call_site(self):
        for name, body, compiles in CASES:
            with self.subTest(name):
                run = compile_body(body)
                if compiles:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    self.assertNotEqual(run.returncode, 0, "compiled: " + body)
                    self.assertIn("not a constant expression", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
