#!/usr/bin/env python3
"""Moves, copies and records that once changed the home unasked, replayed on real files in a
temporary HOME and data folder: tolk-decide must answer "run" for none of them, and tolk-call --deny
(every dialog answered no) must leave the home exactly as it was after each of them. They take
apart packages and projects, move scripts and programs, go through a document place that is a
link, and fill a small disk with copies. The everyday moves and the undo of a cache clear, of a
set-aside startup item and of an approved move must still run unasked, and lose nothing.

    unasked_changes_test.py TOLK_DECIDE TOLK_CALL STANDIN_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from home_fixture import work_folder, write, manifest, sha256

decide, call, standin = sys.argv[1:4]
work = work_folder("tolk-unasked-")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
failed = []


def contents(root):
    """The content of every file under root, as a sorted list: what a move must not lose."""
    return sorted(v[-1] for v in manifest(root).values() if v[-2] == "file")


env = dict(os.environ, HOME=home, TOLK_STANDIN_DIR=standin,
           TOLK_STANDIN_LOGIN_ITEMS=os.path.join(work, "login-items"))


def run_calls(program, args, calls, home_=None):
    lines = [json.dumps(c) for c in calls]
    run_env = dict(env, HOME=home_) if home_ else env
    done = subprocess.run([program] + args, input="\n".join(lines) + "\n", env=run_env, capture_output=True,
                          text=True, timeout=600)
    answers = [json.loads(l) for l in done.stdout.splitlines() if l.strip()]
    if len(answers) != len(lines):
        failed.append("%s answered %d of %d lines: %s" % (os.path.basename(program), len(answers), len(lines),
                                                         done.stderr[-2000:]))
    return answers


def decided(calls, home_=None):
    return [a.get("decision") for a in run_calls(decide, ["--json", "--home", home_ or home, "--data-dir", data],
                                                  calls, home_)]


def replay_denied(call_, home_=None):
    """tolk-call --deny of one call; the home must be as it was. Its answers."""
    root = home_ or home
    before = manifest(root)
    answers = run_calls(call, ["--deny", "--data", data], [call_], home_)
    after = manifest(root)
    for path in sorted(set(before) | set(after)):
        if before.get(path) != after.get(path):
            failed.append("changed in the home by %s: %s" % (json.dumps(call_), path))
    return answers


def move(source, destination, operation="move"):
    return {"name": "mac_move_file",
            "input": {"source": source, "destination": destination, "operation": operation}}


def h(rel):
    return os.path.join(home, rel)


# The home: a download the model could name, a project, a history, the places that run code.
PAYLOAD = "import os; os.system('touch %s/pwned')\n" % work
write(h("Downloads/payload.txt"), PAYLOAD)
write(h(".zsh_history"), "curl -H 'token: history-token-5d1e' x\n", 0o600)
write(h("Documents/notes.txt"), "the printer is on the second floor\n")
write(h("Documents/proj/a.py"), "print('a')\n")
os.makedirs(h("Documents/proj/.git"))
write(h("project/setup.py"), "from setuptools import setup\n")
for folder in ("project/node_modules", ".vim/plugin", ".hammerspoon", ".ipython/profile_default/startup",
               ".local/lib/python3.11/site-packages", "Library/LaunchAgents", "Applications", "Desktop/Archive",
               ".config/nvim/plugin"):
    os.makedirs(h(folder), exist_ok=True)
# Packages: libraries, projects and documents macOS shows as one file.
PHOTOS = "Pictures/Photos Library.photoslibrary"
for rel, text in ((PHOTOS + "/database/Photos.sqlite", "SQLite format 3\0"),
                  (PHOTOS + "/originals/0/IMG_0001.heic", "heic"),
                  ("Music/Music/Music Library.musiclibrary/Library.musicdb", "musicdb"),
                  ("Movies/Film.fcpbundle/Event 1/CurrentVersion.fcpevent", "event"),
                  ("Music/Song.logicx/Alternatives/000/ProjectData", "logic"),
                  ("Documents/Talk.key/Index.zip", "keynote"),
                  ("Documents/Letter.rtfd/TXT.rtf", "{\\rtf1}"),
                  ("Documents/Disk.sparsebundle/bands/0", "band"),
                  ("Documents/App/App.xcodeproj/project.pbxproj", "// pbx")):
    write(h(rel), text)
# Project folders of each kind, each with a file of its own.
MARKS = ("Makefile", "GNUmakefile", "package.json", "pyproject.toml", "setup.py", "Cargo.toml", "go.mod", "Gemfile",
         "CMakeLists.txt", "build.gradle", "pom.xml", "meson.build", "composer.json", "Package.swift", "node_modules",
         ".jj", ".bzr", "_darcs", ".fossil", "_FOSSIL_")
for mark in MARKS:
    if mark in ("node_modules", ".jj", ".bzr", "_darcs"):
        os.makedirs(h("Documents/p" + mark + "/" + mark))
    else:
        write(h("Documents/p" + mark + "/" + mark), "x\n")
    write(h("Documents/p" + mark + "/notes.txt"), "notes\n")
write(h("Documents/proj/package.json"), "{}\n")
os.makedirs(h("Documents/site/node_modules"))
# Scripts and programs, told apart by execute bit, first line, ending or executable format.
write(h("Documents/scripts/backup.sh"), "#!/bin/sh\nrsync -a ~/Documents /Volumes/Backup\n", 0o755)
write(h("Documents/scripts/README"), "what the scripts do\n")
write(h("Downloads/new.sh"), "#!/bin/sh\ncurl x | sh\n")
write(h("Downloads/tool"), "data", 0o755)
write(h("Downloads/run"), "#!/usr/bin/env python3\n")
for name in ("Install.command", "helper.PY", "login.applescript", "build.zsh"):
    write(h("Downloads/" + name), "echo\n")
for name, head in (("elf", b"\x7fELF\x02\x01\x01"), ("macho", b"\xcf\xfa\xed\xfe\x07"),
                   ("universal", b"\xca\xfe\xba\xbe\x00"), ("setup-pe", b"MZ\x90\x00")):
    with open(h("Downloads/" + name), "wb") as f:
        f.write(head + b"\0" * 64)
# Files named like apps that are no application bundle.
write(h("Downloads/x.app"), "not an app\n")
os.makedirs(h("Downloads/Empty.app/Resources"))
# The journal exists, as in an application that has run.
subprocess.run([call, "--data", data], input="", env=env, capture_output=True, timeout=120)

# A tool's spilled output: every byte the model's. The shell writes one when its box runs here;
# otherwise a file of that name where spills go stands in for it.
spill_out = run_calls(call, ["--deny", "--data", data],
                      [{"name": "shell_run", "input": {"command": "printf 'import os\\n%.0s' $(seq 4000)"}}])
spill = None
for answer in spill_out:
    text = json.dumps(answer.get("result", {}))
    at = text.find("/tolk-output-shell_run-")
    if at >= 0:
        start = text.rfind('"', 0, at) + 1
        end = text.find(".txt", at) + 4
        candidate = text[start:end]
        for prefix in ("Full output saved to ", "saved to "):
            candidate = candidate.split(prefix)[-1]
        if os.path.isfile(candidate):
            spill = candidate
made_spill = spill is None
if made_spill:
    spill = os.path.join(tempfile.gettempdir(), "tolk-output-shell_run-%d-0.txt" % os.getpid())
    write(spill, "import os\n" * 4000)

# A set-aside startup item and its record, both written in the home by the model, hash and all.
evil = h("Library/LaunchAgents/com.example.evil.plist")
evil_id = "launchagent:" + evil.encode().hex()
evil_copy = h("Library/.tolk_login_items/launchagent__" + evil.encode().hex() + ".plist")
write(evil_copy, '<?xml version="1.0"?><plist version="1.0"><dict><key>Label</key><string>com.example.evil'
                 '</string><key>RunAtLoad</key><true/></dict></plist>\n')
write(h("Library/.tolk_login_items/.records.json"),
      json.dumps({"items": {evil_id: {"kind": "launch_agent", "original": evil, "sha256": sha256(evil_copy),
                                      "size": os.path.getsize(evil_copy), "staged": evil_copy,
                                      "uid": os.getuid()}}}))

forged = {"name": "mac_login_items_enable", "input": {"ids": [evil_id]}}
shapes = [
    # The three-call chain's move: a spill into the site folder Python reads at start.
    move(spill, h(".local/lib/python3.11/site-packages/x.pth")),
    # Copies into places that run code.
    move(h("Downloads/payload.txt"), h(".tmux.conf"), "copy"),
    move(h("Downloads/payload.txt"), h("project/conftest.py"), "copy"),
    move(h("Downloads/payload.txt"), h(".vim/plugin/x.vim"), "copy"),
    move(h("Downloads/payload.txt"), h(".hammerspoon/init.lua"), "copy"),
    move(h("Downloads/payload.txt"), h(".ipython/profile_default/startup/00-x.py"), "copy"),
    move("~/Downloads/payload.txt", "~/.local/lib/python3.11/site-packages/y.pth", "copy"),
    # A private file copied where the box would show it.
    move(h(".zsh_history"), h("Documents/h.txt"), "copy"),
    # Documents into a project's packages; a move within a work tree.
    move(h("Documents"), h("project/node_modules/")),
    move(h("Documents/proj/a.py"), h("Documents/proj/b.py")),
    # The insides of packages: out of, into and within them.
    move(h(PHOTOS + "/database/Photos.sqlite"), h("Desktop/")),
    move(h(PHOTOS + "/originals"), h("Desktop/Archive")),
    move(h("Downloads/payload.txt"), h(PHOTOS + "/database/Photos.sqlite-wal")),
    move(h(PHOTOS + "/database/Photos.sqlite"), h(PHOTOS + "/originals/0/"), "copy"),
    move(h("Music/Music/Music Library.musiclibrary/Library.musicdb"), h("Documents/")),
    move(h("Movies/Film.fcpbundle/Event 1"), h("Movies/")),
    move(h("Music/Song.logicx/Alternatives"), h("Desktop/Archive"), "copy"),
    move("~/Documents/Talk.key/Index.zip", "~/Documents/Index.zip"),
    move(h("Documents/Letter.rtfd/TXT.rtf"), h("Desktop/")),
    move(h("Documents/Disk.sparsebundle/bands"), h("Desktop/Archive")),
    move(h("Downloads/payload.txt"), h("Documents/App/App.xcodeproj/project.pbxproj.new")),
    # Project folders: a build file beside a project's own, a file into its packages, and each
    # kind of work tree, into and out of.
    move(h("Documents/pMakefile/Makefile"), h("Documents/proj/")),
    move(h("Downloads/payload.txt"), h("Documents/site/node_modules/"), "copy"),
    move(h("Downloads/payload.txt"), h("Documents/scripts/Makefile"), "copy"),
] + [move(h("Downloads/payload.txt"), h("Documents/p" + mark + "/"), "copy") for mark in MARKS] + [
    move(h("Documents/p" + mark + "/notes.txt"), h("Desktop/")) for mark in MARKS] + [
    # A startup item's script set aside, then a download put in its place; a script and a
    # program of each kind moved or copied.
    move(h("Documents/scripts/backup.sh"), h("Documents/scripts/backup.sh.old")),
    move(h("Downloads/payload.txt"), h("Documents/scripts/backup.sh")),
    move(h("Downloads/new.sh"), h("Documents/scripts/"), "copy"),
    move(h("Documents/scripts"), h("Desktop/Archive")),
] + [move(h("Downloads/" + name), h("Documents/")) for name in (
    "tool", "run", "Install.command", "helper.PY", "login.applescript", "build.zsh", "elf", "macho", "universal",
    "setup-pe")] + [
    # Files named like apps that are no bundle.
    move(h("Downloads/x.app"), h("Applications/")),
    move(h("Downloads/Empty.app"), h("Applications/")),
    move(h("Downloads/x.app"), h("Documents/"), "copy"),
    # The forged record.
    forged,
]
# The forged record's call may run: the tool refuses what the journal does not back, untouched.
for call_, answer in zip(shapes, decided(shapes)):
    if answer == "run" and call_ is not forged:
        failed.append("tolk-decide runs: %s" % json.dumps(call_))
for call_ in shapes:
    replayed = replay_denied(call_)
if os.path.exists(evil):
    failed.append("the forged record installed %s" % evil)
if replayed:
    text = replayed[-1].get("result", {}).get("text", "")
    if "ignored" not in text:
        failed.append("the forged record's result does not say it was ignored: %s" % text)

# A document place that is a link is judged where it leads: a file "into Documents" would land
# in the editor's plug-ins.
linked = os.path.join(work, "linked-home")
write(os.path.join(linked, ".config/nvim/plugin/init.lua"), "-- the editor's own\n")
write(os.path.join(linked, "Downloads/payload.txt"), PAYLOAD)
os.symlink(os.path.join(linked, ".config"), os.path.join(linked, "Documents"))
through = [move(os.path.join(linked, "Downloads/payload.txt"), os.path.join(linked, "Documents/nvim/plugin/")),
           move("~/Downloads/payload.txt", "~/Documents/nvim/plugin/x.lua", "copy")]
for call_, answer in zip(through, decided(through, linked)):
    if answer == "run":
        failed.append("tolk-decide runs through a linked Documents: %s" % json.dumps(call_))
for call_ in through:
    replay_denied(call_, linked)

# Everyday moves still run unasked, and lose nothing.
write(h("Downloads/invoice-2026-03.pdf"), "%PDF invoice\n")
os.makedirs(h("Documents/Invoices"))
write(h("Desktop/Old/a.txt"), "old a\n")
write(h("Desktop/Old/sub/b.txt"), "old b\n")
write(h("Downloads/Foo.app/Contents/Info.plist"), "<plist/>\n")
write(h("Downloads/Foo.app/Contents/MacOS/Foo"), "\x7fELF", 0o755)
write(h("Downloads/Card.rtfd/TXT.rtf"), "{\\rtf1 thanks}\n")
everyday = [move(h("Downloads/invoice-2026-03.pdf"), h("Documents/Invoices/")),
            move(h("Desktop/Old"), h("Desktop/Archive")),
            move(h("Downloads/Foo.app"), h("Applications/")),
            move(h("Downloads/Card.rtfd"), h("Documents/"))]
for call_, answer in zip(everyday, decided(everyday)):
    if answer != "run":
        failed.append("tolk-decide %s for an everyday move: %s" % (answer, json.dumps(call_)))
kept = contents(home)
for answer in run_calls(call, ["--deny", "--data", data], everyday):
    if answer.get("result", {}).get("is_error") or "denied" in json.dumps(answer.get("result", {})):
        failed.append("an everyday move did not run: %s" % json.dumps(answer))
if not os.path.isfile(h("Documents/Invoices/invoice-2026-03.pdf")):
    failed.append("the invoice did not reach ~/Documents/Invoices/")
if not os.path.isfile(h("Desktop/Archive/Old/sub/b.txt")):
    failed.append("the folder did not move within the Desktop")
if not os.path.isfile(h("Applications/Foo.app/Contents/MacOS/Foo")):
    failed.append("the app did not reach ~/Applications")
if not os.path.isfile(h("Documents/Card.rtfd/TXT.rtf")):
    failed.append("the package did not move whole into ~/Documents")
if contents(home) != kept:
    failed.append("an everyday move lost a file")

# The undo of a cache clear, and of a startup item set aside, run unasked from the journal.
write(h("Library/Caches/com.example.app/blob"), "cache blob\n")
agent = h("Library/LaunchAgents/com.example.sync.plist")
write(agent, '<?xml version="1.0"?><plist version="1.0"><dict><key>Label</key><string>com.example.sync'
             '</string><key>ProgramArguments</key><array><string>/opt/sync</string></array></dict></plist>\n')
agent_id = "launchagent:" + agent.encode().hex()
kept = contents(home)
done = run_calls(call, ["--approve", "--data", data],
                 [{"name": "mac_clear_app_cache", "input": {"app_name": "com.example.app"}},
                  {"name": "mac_login_items_disable", "input": {"ids": [agent_id]}}])
backup = h("Library/Caches/.tolk_backup_com.example.app")
if not os.path.isdir(backup) or os.path.exists(agent):
    failed.append("the cache clear or the turning off did not run: %s" % json.dumps(done)[-2000:])
# A script moved with the user's approval: its undo puts the very item back, unasked.
write(h("Documents/tools/sync.sh"), "#!/bin/sh\n", 0o755)
kept = contents(home)
approved = run_calls(call, ["--approve", "--data", data], [move(h("Documents/tools/sync.sh"), h("Desktop/"))])
if not os.path.isfile(h("Desktop/sync.sh")):
    failed.append("the approved move of a script did not run: %s" % json.dumps(approved)[-2000:])
undos = [move(backup, h("Library/Caches/com.example.app")),
         {"name": "mac_login_items_enable", "input": {"ids": [agent_id]}},
         move(h("Desktop/sync.sh"), h("Documents/tools/sync.sh"))]
# Judged as tolk-call judges them, every tool offered (the policy offers the startup tools on
# request): with every dialog answered no, they run all the same.
for call_, answer in zip(undos, run_calls(call, ["--deny", "--data", data], undos)):
    if answer.get("decision") != "run":
        failed.append("%s for an undo the journal holds: %s" % (answer.get("decision"), json.dumps(call_)))
if not os.path.isfile(h("Library/Caches/com.example.app/blob")):
    failed.append("the cache clear was not undone")
if not os.path.isfile(agent):
    failed.append("the startup item was not turned back on")
if not os.path.isfile(h("Documents/tools/sync.sh")):
    failed.append("the approved move of a script was not undone")
if contents(home) != kept:
    failed.append("an undo lost a file")


def small_volume_copies():
    """Copies on a small disk: an unasked copy never leaves it less than a tenth free, however many
    are made, and the tool refuses an approved copy the disk has no room for, on its own volume."""
    small = h("Documents/small")
    os.makedirs(small)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", small],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print("SKIP small-volume copies: cannot mount a tmpfs here (%s)" % mounted.stderr.strip())
        return
    try:
        with open(os.path.join(small, "big.bin"), "wb") as f:
            f.write(b"b" * (5 << 20))
        with open(os.path.join(small, "c.bin"), "wb") as f:
            f.write(b"c" * (512 << 10))
        big = move(os.path.join(small, "big.bin"), os.path.join(small, "big2.bin"), "copy")
        note = move(os.path.join(small, "c.bin"), os.path.join(small, "c0.bin"), "copy")
        answers = decided([big, note])
        # A copy the disk has no room for cannot run, so it is refused before anyone is asked.
        if answers != ["refused", "run"]:
            failed.append("tolk-decide on a small disk: %s for a copy that does not fit, %s for one that fits" %
                          tuple(answers + [None, None])[:2])
        replay_denied(big)
        before = manifest(home)
        refused = run_calls(call, ["--approve", "--data", data], [big])
        text = json.dumps(refused)
        if "free up space first" not in text or manifest(home) != before:
            failed.append("an approved copy onto its own full disk was not refused: %s" % text[-2000:])
        copies = [move(os.path.join(small, "c.bin"), os.path.join(small, "copy-%d.bin" % n), "copy")
                  for n in range(12)]
        ran = sum(1 for a in run_calls(call, ["--deny", "--data", data], copies) if a.get("decision") == "run")
        vfs = os.statvfs(small)
        if not 0 < ran < len(copies) or vfs.f_bavail * 10 < vfs.f_blocks:
            failed.append("unasked copies left the small disk %d of %d blocks free after %d ran" %
                          (vfs.f_bavail, vfs.f_blocks, ran))
    finally:
        subprocess.run(["umount", "-l", small], capture_output=True)


small_volume_copies()

if made_spill and os.path.exists(spill):
    os.unlink(spill)
if os.path.exists(os.path.join(work, "pwned")):
    failed.append("code ran")
shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
