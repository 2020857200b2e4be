"""The end-to-end suites share their set-up through the harness modules alone: no suite imports
another suite, and no harness module imports a suite. Every Python file of tests/app and its
sub-folders is read, so that a suite added later is held to it too."""
import ast
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def python_files():
    for folder, _, names in os.walk(HERE):
        for name in sorted(names):
            if name.endswith(".py"):
                yield os.path.join(folder, name)


def imported_modules(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom) and node.module:
            yield node.lineno, node.module


class HarnessImports(unittest.TestCase):
    def test_no_file_imports_a_suite(self):
        files = list(python_files())
        self.assertTrue(any(p.endswith("_e2e_test.py") for p in files), "no suites found under " + HERE)
        found = ["%s:%d imports %s" % (os.path.relpath(path, HERE), line, module)
                 for path in files for line, module in imported_modules(path)
                 if module.split(".")[-1].endswith("_test")]
        self.assertEqual(found, [], "import what they share from launcher_harness.py or vm_harness.py instead")


if __name__ == "__main__":
    unittest.main(verbosity=2)
