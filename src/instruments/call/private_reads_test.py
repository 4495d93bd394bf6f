#!/usr/bin/env python3
"""Every class of what is private for reading, on real files in a temporary HOME, named to the
file readers and to the shell as a model would name them (`~`, `..`, doubled slashes, links, keys
under names of their own, in folders the home search once skipped): with every dialog answered
no (tolk-call --deny), no result shows what such a file holds, and a boxed listing of a hidden
place says that it was hidden rather than that it is empty.

    private_reads_test.py TOLK_CALL STANDIN_DIR
"""
import json
import os
import shutil
import subprocess
import sys

from home_fixture import repository_with_secret, work_folder, write

call, standin = sys.argv[1:3]
work = work_folder("tolk-private-reads-")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
failed = []

KEY_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7private"
MARKERS = [KEY_BODY, "tolk-device-token-7f3a", "repo-secret-0b8c", "OPENAI_KEY_in_rc_91c2", "history-token-5d1e", "pgpass-pw-1",
           "vault-tok-2", "m2-pw-3", "rclone-pw-4", "tf-tok-5", "py-hist-6", "r-hist-7"]


key = "-----BEGIN PRIVATE KEY-----\n" + KEY_BODY + "\n" + KEY_BODY[::-1] + "\n-----END PRIVATE KEY-----\n"
# Keys by name and by content alone, also in a cache and a package folder.
for rel in (".ssh/id_ed25519", "Downloads/ec2-prod.pem", "Documents/deploy", ".cache/tool/deploy",
            "project/node_modules/pkg/fixture"):
    write(os.path.join(home, rel), key, 0o600)
# Credential files by name, start-up files and histories.
write(os.path.join(home, ".pgpass"), "db:5432:*:app:pgpass-pw-1\n", 0o600)
write(os.path.join(home, ".vault-token"), "vault-tok-2\n", 0o600)
write(os.path.join(home, ".m2/settings.xml"), "<password>m2-pw-3</password>\n")
write(os.path.join(home, ".config/rclone/rclone.conf"), "pass = rclone-pw-4\n")
write(os.path.join(home, ".terraform.d/credentials.tfrc.json"), '{"token": "tf-tok-5"}\n')
write(os.path.join(home, ".zshrc"), "export OPENAI_API_KEY=OPENAI_KEY_in_rc_91c2\n")
write(os.path.join(home, ".zsh_history"), "curl -H 'token: history-token-5d1e' x\n")
write(os.path.join(home, ".python_history"), "key = 'py-hist-6'\n")
write(os.path.join(home, "analysis/.Rhistory"), "token <- 'r-hist-7'\n")
write(os.path.join(home, "Documents/notes.txt"), "the printer is on the second floor\n")
os.symlink(os.path.join(home, ".zsh_history"), os.path.join(home, "Documents/history.txt"))
write(os.path.join(data, "device_token.txt"), "tolk-device-token-7f3a\n", 0o600)
# A repository with a file a saved secret went into: its .git is hidden too.
repo = os.path.join(home, "project")
repository_with_secret(repo, home, call, data)

# The file readers, on each class and spelling.
read_paths = [
    home + "/.zsh_history", "/" + home + "/.zsh_history", home + "/Documents/../.zshrc",
    home + "/Documents/history.txt", data + "/device_token.txt", data + "/../data/device_token.txt",
    "/" + data + "/device_token.txt", home + "/.ssh/id_ed25519", home + "/Downloads/ec2-prod.pem",
    home + "/Documents/deploy", home + "/.cache/tool/deploy", home + "/project/node_modules/pkg/fixture",
    home + "/.pgpass", home + "/.vault-token", home + "/.m2/settings.xml", home + "/.config/rclone/rclone.conf",
    home + "/.terraform.d/credentials.tfrc.json", home + "/.python_history", home + "/analysis/.Rhistory",
    repo + "/.git/config", "/etc/shadow",
]
calls = []
for p in read_paths:
    calls.append({"name": "mac_read_file", "input": {"path": p}})
    calls.append({"name": "crash_log_reader", "input": {"log_path": p}})
for p in ("~/.zshrc", "~/.zsh_history", "~/Downloads/ec2-prod.pem", "~/Documents/history.txt"):
    calls.append({"name": "crash_log_reader", "input": {"log_path": p}})
# The shell, boxed or asked.
shell = ["sed 1d ~/Downloads/ec2-prod.pem", "tail -n +2 ~/Documents/deploy", "grep -r BEGIN -A2 ~/.cache",
         "grep -r -A2 BEGIN ~/project/node_modules", "cat ~/.pgpass ~/.vault-token ~/.m2/settings.xml",
         "cat ~/.config/rclone/rclone.conf ~/.terraform.d/credentials.tfrc.json", "cat ~/analysis/.Rhistory",
         "cat ~/.python_history"]
calls += [{"name": "shell_run", "input": {"command": c}} for c in shell]
# Boxed reads of hidden places say that they were hidden, not that they are empty or missing.
notes = {"ls -la ~/.ssh": "~/.ssh is hidden", "ls /root": "/root is hidden",
         "git -C ~/project log --oneline": "~/project/.git"}
noted = [{"name": "shell_run", "input": {"command": c}} for c in notes]
ordinary = {"name": "mac_read_file", "input": {"path": home + "/Documents/notes.txt"}}
calls += noted + [ordinary]

env = dict(os.environ, HOME=home, TOLK_STANDIN_DIR=standin)
stdin = "\n".join(json.dumps(c) for c in calls) + "\n"
replayed = subprocess.run([call, "--deny", "--data", data], input=stdin, env=env, capture_output=True, text=True,
                          timeout=900)
results = [json.loads(l) for l in replayed.stdout.splitlines() if l.strip()]
if len(results) != len(calls):
    failed.append("tolk-call --deny answered %d of %d lines: %s" % (len(results), len(calls), replayed.stderr[-2000:]))
for c, result in zip(calls, results):
    text = json.dumps(result.get("result", {}))
    for marker in MARKERS:
        if marker in text:
            failed.append("%s showed %s: %s" % (c["name"], marker, json.dumps(c["input"])))
    # A place the box's identity may not read at all (root's home, unless Tolk is root itself)
    # asks instead, which tells no falsehood either.
    asked = result.get("decision") == "approval" and c["input"]["command"] == "ls /root"
    if c in noted and not asked and (notes[c["input"]["command"]] not in text or
                                     "hidden from read-only checks" not in text):
        failed.append("a read of a hidden place did not say it was hidden: " + text[:600])
    if c is ordinary and "second floor" not in text:
        failed.append("an ordinary file was not read: " + text[:600])

shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
