"""The cases of an end-to-end test file, one `Class.test_method` a line, in
the order unittest runs them: read from the file's syntax, without running
it (the build reads them to give each case a CTest entry of its own).

usage: list_cases.py FILE"""

import ast
import sys


def cases(source):
    tree = ast.parse(source)
    out = []
    for node in sorted((n for n in tree.body if isinstance(n, ast.ClassDef)), key=lambda n: n.name):
        methods = sorted(f.name for f in node.body
                         if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and f.name.startswith("test"))
        out += [f"{node.name}.{m}" for m in methods]
    return out


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.rsplit("\n\n", 1)[-1])
    with open(sys.argv[1], encoding="utf-8") as f:
        found = cases(f.read())
    if not found:
        sys.exit(f"list_cases: no test case in {sys.argv[1]}")
    print("\n".join(found))
