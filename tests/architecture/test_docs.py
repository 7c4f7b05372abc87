"""The documents follow the tables in src/: the target files (README, the manual page, the
golden-image commands) and the login set-up's messages (ARCHITECTURE). The settings' table is
held to the documents by tests/architecture/settings_docs_test.cpp, which includes it."""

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

    def test_the_golden_image_commands_keep_every_target(self):
        section = (ROOT / "README.md").read_text().split("#### Trying a set-up on a golden image", 1)[1]
        command = re.search(r"^tar -cpf .*?(?<!\\)$", section, re.M | re.S)[0]
        kept = re.findall(r"(/home/\S+)", command)
        self.assertEqual(sorted(kept), sorted(path for path, _ in source_targets()),
                         "README's tar command before a try-out must keep every target file, once")


def protocol_messages():
    """{kind: number of fields} of every message the run sends, and the session's replies, as
    src/prompts/prompt_protocol.cpp parses them."""
    text = (ROOT / "src/prompts/prompt_protocol.cpp").read_text()
    to_session = {kind: int(n) for kind, n in re.findall(r'kind == "(\w+)" && fields.size\(\) == (\d+)', text)}
    replies = set(re.findall(r'line == "(\w+)"', text))
    assert to_session and replies, "no messages found in src/prompts/prompt_protocol.cpp"
    return to_session, replies


class ProtocolTest(unittest.TestCase):
    """ARCHITECTURE's table of the login set-up's messages is the one the code parses."""

    def setUp(self):
        text = (ROOT / "ARCHITECTURE.md").read_text()
        self.prose = text.split("| from | message | meaning |", 1)[0]
        table = text.split("| from | message | meaning |", 1)[1].split("\n\n", 1)[0]
        self.rows = re.findall(r"^\| (run|session) \| (.+?) \| (.+) \|$", table, re.M)

    def test_every_message_and_its_fields(self):
        to_session, replies = protocol_messages()
        sent = {}
        for side, message, _ in self.rows:
            if side == "run":
                kind = re.match(r"`(\w+)`", message)[1]
                sent[kind] = message.count("TAB") + 1
        answered = {kind for side, message, _ in self.rows if side == "session"
                    for kind in re.findall(r"`(\w+)`", message)}
        self.assertEqual(sent, to_session)
        self.assertEqual(answered, replies)

    def test_the_numbers_are_the_codes(self):
        header = (ROOT / "src/prompts/prompt_protocol.h").read_text()
        max_message = int(re.search(r"max_message = (\d+);", header)[1])
        self.assertEqual(max_message % 1024, 0)
        self.assertIn(f"at most {max_message // 1024} KiB, line feed included", self.prose)
        question = int(re.search(r"question_time\{(\d+)\}", header)[1])
        ask = [meaning for side, message, meaning in self.rows if message.startswith("`ask`")]
        self.assertEqual(len(ask), 1)
        self.assertIn(f"(1 to {question})", ask[0])


if __name__ == "__main__":
    unittest.main()
