"""The folders of src/ use each other one way only, and each heavy C header stays in its one file."""

import pathlib
import re
import unittest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# Which project folders each folder may include from (its own always).
MAY_USE = {
    "run": {"platform", "install", "prompts", "util"},
    "platform": {"util"},
    "install": {"util"},
    "prompts": {"util"},
    "util": set(),
}

# A heavy C header and the files allowed to include it (one each, but for the loader that
# brings in libcurl and the dialog module on demand, and OpenSSL's three uses: the libcurl
# loader reads the certificate check's result codes from it).
HEAVY = {
    "curl/": {"platform/http_session.cpp"},
    "openssl/": {"platform/request_signing.cpp", "platform/ca_bundle.cpp", "platform/http_session.cpp"},
    "nlohmann/": {"platform/replies.cpp"},
    "toml++/": {"run/settings.cpp"},
    "systemd/": {"run/outcome_record.cpp"},
    "gtk/": {"prompts/gtk_dialogs.cpp"},
    "dlfcn.h": {"prompts/dialog_module.cpp", "platform/http_session.cpp", "run/outcome_record.cpp"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes():
    """(file relative to src, its folder, "<" or '"', the included name) for every #include."""
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            relative = path.relative_to(SRC)
            for kind, name in INCLUDE.findall(path.read_text()):
                yield str(relative), relative.parts[0], kind, name


class LayersTest(unittest.TestCase):
    def test_every_folder_is_known(self):
        self.assertEqual({p.name for p in SRC.iterdir() if p.is_dir()}, set(MAY_USE))

    def test_folders_use_each_other_one_way(self):
        wrong = [f"{file} includes {name}" for file, folder, kind, name in includes()
                 if kind == '"' and name.split("/")[0] not in MAY_USE[folder] | {folder}]
        self.assertEqual(wrong, [])

    def test_each_heavy_header_stays_in_its_file(self):
        wrong = [f"{file} includes <{name}>" for file, _, kind, name in includes()
                 for prefix, owners in HEAVY.items() if kind == "<" and name.startswith(prefix) and file not in owners]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
