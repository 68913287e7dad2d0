"""The Debian package as a user gets it: unpacked with dpkg into a temporary root, its
layout and metadata checked, and the app started from there signs in against the
development stack. ZELBRA_DEB names the package (scripts/package.sh builds it and
scripts/test.sh sets the variable); the debug symbols are read from the -dbgsym package
beside it."""

import configparser
import json
import os
import re
import subprocess
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import control, fake_browser, sign_in_button

DEB = os.environ.get("ZELBRA_DEB", "")
KEYCLOAK_URL = os.environ.get("KEYCLOAK_URL", "")

pytestmark = pytest.mark.skipif(
    not DEB, reason="ZELBRA_DEB not set: build the package with scripts/package.sh and name the .deb in ZELBRA_DEB")


@dataclass
class Unpacked:
    deb: Path
    root: Path
    symbols_root: Path
    fields: dict

    @property
    def program(self) -> Path:
        return self.root / "usr/bin/zelbra-desktop"


def control_fields(deb: Path) -> dict:
    text = subprocess.run(["dpkg-deb", "--field", str(deb)], capture_output=True, text=True, check=True).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory) -> Unpacked:
    deb = Path(DEB)
    assert deb.is_file(), f"ZELBRA_DEB={DEB} is not a file"
    fields = control_fields(deb)
    symbols = deb.with_name(f"{fields['Package']}-dbgsym_{fields['Version']}_{fields['Architecture']}.ddeb")
    assert symbols.is_file(), f"no debug-symbol package beside the package: {symbols}"
    root = tmp_path_factory.mktemp("package-root")
    symbols_root = tmp_path_factory.mktemp("dbgsym-root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    subprocess.run(["dpkg", "-x", str(symbols), str(symbols_root)], check=True)
    return Unpacked(deb, root, symbols_root, fields)


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True, check=True).stdout


def has_debug_info(path: Path) -> bool:
    return re.search(r"\] \.debug_info\s", readelf("--section-headers", str(path))) is not None


@pytest.mark.parametrize("path", [
    "usr/bin/zelbra-desktop",
    "usr/lib/zelbra-desktop/liblivekit_ffi.so",
    "usr/share/applications/app.zelbra.desktop.desktop",
    "usr/share/icons/hicolor/scalable/apps/app.zelbra.desktop.svg",
    "usr/share/metainfo/app.zelbra.desktop.metainfo.xml",
    "usr/share/man/man1/zelbra-desktop.1.gz",
    "usr/share/doc/zelbra-desktop/copyright",
    "usr/share/doc/zelbra-desktop/changelog.Debian.gz",
])
def test_the_package_holds(unpacked, path):
    assert (unpacked.root / path).is_file(), f"{path} is not in {unpacked.deb.name}"


def test_the_package_holds_nothing_outside_its_own_places(unpacked):
    files = {str(p.relative_to(unpacked.root)) for p in unpacked.root.rglob("*") if not p.is_dir()}
    # A MIME cache is the target system's (desktop-file-utils rebuilds it); shipping one
    # would clash with every other package's.
    assert not [f for f in files if f.endswith("mimeinfo.cache")]
    assert all(f.startswith("usr/") for f in files), sorted(files)
    assert not [f for f in files if f.startswith("usr/local/")]


def test_the_binary_finds_the_ffi_library_beside_it(unpacked):
    dynamic = readelf("--dynamic", str(unpacked.program))
    runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic)
    assert runpath, dynamic
    folders = [p.replace("$ORIGIN", str(unpacked.program.parent)) for p in runpath.group(1).split(":")]
    assert any((Path(folder) / "liblivekit_ffi.so").is_file() for folder in folders), folders
    # The library is opened by name at run time, so nothing records it as needed.
    assert "liblivekit_ffi" not in "".join(line for line in dynamic.splitlines() if "(NEEDED)" in line)


def test_the_desktop_entry_opens_zelbra_links_with_the_installed_program(unpacked):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(unpacked.root / "usr/share/applications/app.zelbra.desktop.desktop", encoding="utf-8")
    section = entry["Desktop Entry"]
    assert "x-scheme-handler/zelbra" in section["MimeType"].split(";")
    program, argument = section["Exec"].split()
    assert (unpacked.root / "usr/bin" / program).is_file() and argument == "%u"
    icon = section["Icon"]
    assert list((unpacked.root / "usr/share/icons/hicolor").glob(f"*/apps/{icon}.*")), icon


def test_the_metainfo_names_the_app_in_polish_and_english(unpacked):
    component = ElementTree.parse(unpacked.root / "usr/share/metainfo/app.zelbra.desktop.metainfo.xml").getroot()
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    assert component.findtext("id") == "app.zelbra.desktop"
    assert component.findtext("launchable") == "app.zelbra.desktop.desktop"
    for tag in ("name", "summary"):
        texts = {element.get(lang, "en"): element.text for element in component.findall(tag)}
        assert texts.keys() >= {"en", "pl"} and all(texts.values()), (tag, texts)
    assert component.find("description/p[@{http://www.w3.org/XML/1998/namespace}lang='pl']") is not None


def test_the_debug_symbols_are_in_the_dbgsym_package_only(unpacked):
    build_id = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", readelf("--notes", str(unpacked.program)))
    assert build_id, "the binary has no build id"
    assert not has_debug_info(unpacked.program)
    symbols = unpacked.symbols_root / "usr/lib/debug/.build-id" / build_id.group(1) / f"{build_id.group(2)}.debug"
    assert symbols.is_file(), f"no {symbols.relative_to(unpacked.symbols_root)} in the -dbgsym package"
    assert has_debug_info(symbols)


def test_the_control_fields(unpacked):
    fields = unpacked.fields
    assert fields["Package"] == "zelbra-desktop"
    assert fields["Section"] and fields["Maintainer"] and "\n" in fields["Description"]
    depends = fields["Depends"]
    # Computed by dpkg-shlibdeps from what the binary links, plus the opener it runs.
    for needed in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "xdg-utils"):
        assert re.search(rf"(^|, ){re.escape(needed)}\b", depends), f"{needed} missing from Depends: {depends}"


def test_the_installed_program_is_the_packaged_version(unpacked):
    printed = subprocess.run([str(unpacked.program), "--version"], capture_output=True, text=True, timeout=30, check=True)
    upstream = unpacked.fields["Version"].rsplit("-", 1)[0]
    assert printed.stdout.strip() == f"zelbra-desktop {upstream}"


@pytest.mark.skipif(not KEYCLOAK_URL, reason="KEYCLOAK_URL not set: run through scripts/test.sh")
def test_the_installed_app_signs_in(unpacked, app, session_bus, dev_backend, tmp_path):
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": KEYCLOAK_URL,
           "VITE_BACKEND_URL": dev_backend,
           # A release build reads neither of these; the development build would.
           "ZELBRA_UPDATE_MANIFEST_URL": f"{dev_backend}/updates/latest.json",
           "ZELBRA_UPDATE_PUBLIC_KEY": "dW50cnVzdGVkIGNvbW1lbnQ6IG5vdCBhIGtleQo="}
    app.start(env=env, program=unpacked.program)
    # The key above is not one; a development build would say so instead.
    app.wait_for_log('updater niedostepny error="no update public key configured"')
    app.wait_for_log("command command=get_current_user window=main")
    sign_in_button(env)
    log = app.wait_for_log("PKCE flow complete", timeout=120)
    assert "PKCE flow complete user=ola" in log
    log = app.wait_for_log("coordinator connected", timeout=60)
    assert "pairing device" in log
    assert "ola" in json.dumps(control(dev_backend, "GET", "/control/devices"))
    app.screenshot("package-signed-in.png")
