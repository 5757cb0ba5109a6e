"""Prints the tree python3-yaml reads from a YAML file as compact JSON.

Every scalar stays text (BaseLoader), so the result compares with kel's reader,
which has no implicit typing. Usage: yaml_tree.py FILE
"""
import json
import sys

import yaml

with open(sys.argv[1], "rb") as f:
    tree = yaml.load(f, Loader=yaml.BaseLoader)
sys.stdout.write(json.dumps(tree, sort_keys=True, separators=(",", ":")))
