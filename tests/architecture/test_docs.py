"""The documents follow the tables in src/: the target files (the admin's guide, the manual page,
the golden-image commands) and the login set-up's messages (ARCHITECTURE); and every relative link
between the Markdown documents leads to a file and heading that are there. The settings' table is
held to the documents by tests/architecture/settings_docs_test.cpp, which includes it."""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def source_targets():
    """(path, way of writing) in the order src/run/target_files.h lists them."""
    text = (ROOT / "src/run/target_files.h").read_text()
    return re.findall(r'\{"(/home/[^"]+)", KeyWriting::(\w+)\}', text)


GUIDE = ROOT / "docs/admin-guide.md"


class TargetTableTest(unittest.TestCase):
    def test_the_guides_table_is_the_source_table(self):
        section = GUIDE.read_text().split("\n## Target files\n", 1)[1].split("\n## ", 1)[0]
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
        section = GUIDE.read_text().split("\n### Trying a set-up on a golden image\n", 1)[1]
        command = re.search(r"^tar -cpf .*?(?<!\\)$", section, re.M | re.S)[0]
        kept = re.findall(r"(/home/\S+)", command)
        self.assertEqual(sorted(kept), sorted(path for path, _ in source_targets()),
                         "the guide's tar command before a try-out must keep every target file, once")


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


def markdown_documents():
    """The project's Markdown documents: not the build trees, nor what packaging stages."""
    for path in sorted(ROOT.rglob("*.md")):
        parts = path.relative_to(ROOT).parts
        if not any(part.startswith((".", "build")) for part in parts) and parts[0] != "debian":
            yield path


def without_code_blocks(text):
    """The text outside fenced code blocks (a shell comment there is no heading)."""
    return re.sub(r"^[ \t]*(```|~~~).*?^[ \t]*\1[ \t]*$", "", text, flags=re.M | re.S)


def anchors_of(text):
    """The ids GitHub gives the headings: the text in lower case, anything but letters, digits,
    `_`, `-` and spaces dropped, each space a `-`; a repeated one gets -1, -2..."""
    seen, anchors = {}, set()
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", without_code_blocks(text), re.M):
        heading = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchors.add(f"{slug}-{seen[slug]}" if slug in seen else slug)
        seen[slug] = seen.get(slug, 0) + 1
    return anchors


class LinkTest(unittest.TestCase):
    def test_every_relative_link_leads_to_a_file_and_heading_that_are_there(self):
        documents = list(markdown_documents())
        self.assertIn(GUIDE, documents)
        broken = []
        for document in documents:
            prose = re.sub(r"`[^`]*`", "", without_code_blocks(document.read_text()))
            for target in re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", prose):
                if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # another site's page: not ours to hold
                path, _, anchor = target.partition("#")
                linked = (document.parent / path).resolve() if path else document
                if not linked.exists():
                    broken.append(f"{document.relative_to(ROOT)}: {target}: no such file")
                elif anchor and linked.suffix == ".md" and anchor not in anchors_of(linked.read_text()):
                    broken.append(f"{document.relative_to(ROOT)}: {target}: no such heading")
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()
