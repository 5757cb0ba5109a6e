"""The include graph between the library's top-level folders points down
the layer order and nothing below the server includes it."""

import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "KEL_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class IncludeLayersTest(unittest.TestCase):
    def test_the_include_graph_has_no_upward_or_sideways_edge(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check_include_layers.py")
        result = subprocess.run([sys.executable, script, SOURCE_DIR], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("no cycle", result.stdout)


if __name__ == "__main__":
    unittest.main()
