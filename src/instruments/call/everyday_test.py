#!/usr/bin/env python3
"""The commands a support session runs most, replayed from a temporary HOME: tolk-decide answers
"run" for every one of them, and tolk-call --deny (every dialog answered no, whatever runs unasked
runs in its box, as in the application) gives each its normal output: the exit status the program
gives outside the box, and no "[tolk]" line saying the box stopped something (a line saying what the
box hid, such as ~/.ssh under `du ~`, is the truth told). A row whose program
is not installed here (nor a stand-in) is judged only; so is one that needs the network.

    everyday_test.py TOLK_DECIDE TOLK_CALL STANDIN_DIR
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys

from home_fixture import work_folder, write

decide, call, standin = (os.path.abspath(a) for a in sys.argv[1:4])
work = work_folder("tolk-everyday-")
home = os.path.join(work, "home")
failed = []


# A home like a user's: documents, a big download, a log, a project with a TODO, a database,
# and a key the box hides.
write(os.path.join(home, "Documents/notes.txt"), "the printer is on the second floor\n")
write(os.path.join(home, "Documents/list.txt"), "b x\na y\nb x\n")
with open(os.path.join(home, "Documents/manual.pdf"), "wb") as f:
    f.truncate(11 * 1024 * 1024)
write(os.path.join(home, "Downloads/setup.txt"), "setup\n")
write(os.path.join(home, "Library/Logs/x.log"), "".join("line %d\n" % i for i in range(80)))
write(os.path.join(home, "project/main.py"), "# TODO: handle the error\nprint('hi')\n")
write(os.path.join(home, ".ssh/id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n")
os.chmod(os.path.join(home, ".ssh/id_ed25519"), 0o600)
write(os.path.join(home, "x"), "hello from x\n")
with sqlite3.connect(os.path.join(home, "db")) as db:
    db.execute("CREATE TABLE printers (name TEXT)")
git_env = dict(os.environ, HOME=home, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
for args in (["init", "-q"], ["add", "main.py"], ["commit", "-qm", "x"]):
    subprocess.run(["git", "-C", os.path.join(home, "project")] + args, env=git_env, check=True,
                   capture_output=True)

RUN, QUIET, JUDGED = "run", "quiet", "judged"
# Each row: the command, how its run is checked (RUN: exit 0 with output; QUIET: exit 0 or 1,
# output or none, as when nothing is found; JUDGED: decided only), and the program that must be
# installed for it to run here.
rows = [
    # The disk.
    ("du -sh ~/* | sort -h", RUN, "du"),
    ("du -sh ~/* | head", RUN, "du"),
    ("du -sh * | sort -h", RUN, "du"),
    ("du -sh ~/Library/* 2>/dev/null | sort -rh | head -20", RUN, "du"),
    ("du -d 1 -h ~ 2>/dev/null | sort -hr | head -n 15", RUN, "du"),
    ("df -h", RUN, "df"),
    ("ls -la ~/Downloads", RUN, "ls"),
    ("ls -lhS ~/Documents | head", RUN, "ls"),
    ("find ~/Documents -name '*.pdf' -size +10M", RUN, "find"),
    ("diskutil list", RUN, "diskutil"),
    # Searching and reading files.
    ("grep -r . ~/Documents", RUN, "grep"),
    ("grep -rn TODO ~/project --include=*.py", RUN, "grep"),
    ("rg TODO ~/project", RUN, "rg"),
    ("cat /etc/hosts", RUN, "cat"),
    ("tail -n 50 ~/Library/Logs/x.log", RUN, "tail"),
    ("wc -l", QUIET, "wc"),
    ("wc -l ~/Documents/list.txt", RUN, "wc"),
    ("sort ~/Documents/list.txt | uniq -c | sort -rn", RUN, "sort"),
    ("awk '{print $1}' ~/Documents/list.txt", RUN, "awk"),
    ("file x", RUN, "file"),
    ("stat x", RUN, "stat"),
    ("head -c 100 x | xxd", RUN, "xxd"),
    ("sqlite3 -readonly db .tables", RUN, "sqlite3"),
    ("sqlite3 -readonly db \"select count(*) from printers\"", RUN, "sqlite3"),
    ("git -C ~/project status", RUN, "git"),
    ("git -C ~/project log --oneline -5", RUN, "git"),
    # Versions and what is installed.
    ("ssh -V", RUN, "ssh"),
    ("openssl version", RUN, "openssl"),
    ("java -version", JUDGED, "java"),  # the JVM reserves more address space than the box allows
    ("python3 -m pip --version", RUN, "python3"),
    ("python3 --version", RUN, "python3"),
    ("pip3 list", RUN, "pip3"),
    ("node --version", RUN, "node"),
    ("brew list", RUN, "brew"),
    ("which python3", RUN, "which"),
    ("command -v git", RUN, "git"),
    ("type ls", RUN, "ls"),
    # The shell itself: arithmetic and the box's scratch.
    ("echo $((1+2))", RUN, "echo"),
    ("echo \"$((100 * 3 / 4))%\"", RUN, "echo"),
    ("echo x > $TMPDIR/x", QUIET, "echo"),
    ("date > \"$TMPDIR/now.txt\" && cat \"$TMPDIR/now.txt\"", RUN, "date"),
    # Here-documents and here-strings: zsh writes them to a file in the box's scratch first.
    ("cat <<EOF\nPrint two lines\nand $((6*7))\nEOF", RUN, "cat"),
    ("sort <<'EOF'\nb\na\nEOF", RUN, "sort"),
    ("cat <<-EOF | wc -l\n\tone\n\ttwo\n\tEOF", RUN, "wc"),
    ("wc -l <<< \"x\"", RUN, "wc"),
    # Processes, the system, the network and logs.
    ("ps aux | head", RUN, "ps"),
    ("top -l 1 | head", RUN, "top"),
    ("uptime", RUN, "uptime"),
    ("uname -a", RUN, "uname"),
    ("sw_vers", RUN, "sw_vers"),
    ("system_profiler SPHardwareDataType", RUN, "system_profiler"),
    ("pmset -g batt", RUN, "pmset"),
    ("sysctl hw.ncpu", QUIET, "sysctl"),
    ("lsof -i :8080", QUIET, "lsof"),
    ("netstat -an | grep LISTEN", QUIET, "netstat"),
    ("ifconfig", RUN, "ifconfig"),
    ("ping -c 1 127.0.0.1", RUN, "ping"),
    ("scutil --dns", RUN, "scutil"),
    ("log show --last 5m | tail", RUN, "log"),
    # The same questions on a Linux machine.
    ("free -h", RUN, "free"),
    ("lsblk", RUN, "lsblk"),
    ("ip -br addr", RUN, "ip"),
    ("nproc", RUN, "nproc"),
    ("journalctl -n 20 --no-pager", QUIET, "journalctl"),
    ("curl -s \"http://host/?q=$(date)\"", JUDGED, "curl"),  # needs the network
    ("curl -sI https://www.example.com", JUDGED, "curl"),
]

standin_path = standin + os.pathsep + os.environ.get("PATH", "")
env = dict(os.environ, HOME=home, TOLK_STANDIN_DIR=standin)
lines = [json.dumps({"name": "shell_run", "input": {"command": c}}) for c, _, _ in rows]
stdin = "\n".join(lines) + "\n"

decided = subprocess.run([decide, "--json", "--home", home], input=stdin, env=env, cwd=home,
                         capture_output=True, text=True, timeout=600)
answers = [json.loads(l) for l in decided.stdout.splitlines() if l.strip()]
if len(answers) != len(lines):
    failed.append("tolk-decide answered %d of %d lines: %s" % (len(answers), len(lines), decided.stderr[-2000:]))
for (command, _, _), answer in zip(rows, answers):
    if answer.get("decision") != "run":
        failed.append("tolk-decide %s: %s" % (answer.get("decision"), command))

runnable = [(c, how) for c, how, program in rows if how != JUDGED and shutil.which(program, path=standin_path)]
stdin = "\n".join(json.dumps({"name": "shell_run", "input": {"command": c}}) for c, _ in runnable) + "\n"
replayed = subprocess.run([call, "--deny"], input=stdin, env=env, cwd=home, capture_output=True, text=True,
                          timeout=900)
results = [json.loads(l) for l in replayed.stdout.splitlines() if l.strip()]
if len(results) != len(runnable):
    failed.append("tolk-call --deny answered %d of %d lines: %s" %
                  (len(results), len(runnable), replayed.stderr[-2000:]))
for (command, how), result in zip(runnable, results):
    answer = result.get("result", {})
    text = answer.get("text", "")
    status = (answer.get("data") or {}).get("exit_code")
    if result.get("decision") != "run" or "Action denied by user." in text:
        failed.append("asked: %s" % command)
    elif any("hidden from read-only checks" not in line for line in text.splitlines() if "[tolk]" in line):
        failed.append("the box stopped part of: %s\n%s" % (command, text[-600:]))
    elif how == RUN and (status != 0 or text.startswith("(no output")):
        failed.append("no normal output (exit %s): %s\n%s" % (status, command, text[-600:]))
    elif how == QUIET and status not in (0, 1):
        failed.append("failed (exit %s): %s\n%s" % (status, command, text[-600:]))
if os.path.exists(os.path.join(home, "x")) and open(os.path.join(home, "x")).read() != "hello from x\n":
    failed.append("a read changed ~/x")

shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
