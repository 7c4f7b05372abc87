"""The documents an admin reads follow the one table of target files in src/."""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def source_targets():
    """(path, way of writing) in the order src/run/target_files.h lists them."""
    text = (ROOT / "src/run/target_files.h").read_text()
    return re.findall(r'\{"(/home/[^"]+)", KeyWriting::(\w+)\}', text)


class TargetTableTest(unittest.TestCase):
    def test_the_readme_table_is_the_source_table(self):
        section = (ROOT / "README.md").read_text().split("## Target files", 1)[1].split("\n## ", 1)[0]
        rows = re.findall(r"^\| `(/home/[^`]+)` \| (.+) \|$", section, re.M)
        ways, way = [], None
        for _, how in rows:
            if how != "likewise":
                way = "assignments" if "OPENAI_API_KEY=" in how else "whole_file"
            ways.append(way)
        self.assertEqual(list(zip([path for path, _ in rows], ways)), source_targets())

    def test_the_manual_page_names_every_target_in_order(self):
        manual = (ROOT / "docs/quorvane.1.scd").read_text()
        named = re.findall(r"_(/home/[^\s,]+)_(?=[,\s])", manual)
        self.assertEqual([path for path in named if path in dict(source_targets())],
                         [path for path, _ in source_targets()])


if __name__ == "__main__":
    unittest.main()
