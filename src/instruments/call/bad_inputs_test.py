#!/usr/bin/env python3
"""Calls whose input cannot run, replayed through the application's pipeline with tolk-call --deny
(every dialog answered no) on real files in a temporary HOME: each is refused before anything is
asked, with the tool's own reason ("failure"), so no dialog is shown for it (a dialog would answer
"Action denied by user."), nothing runs and the home stays as it was. Each tool that takes a path
or another checked value has its row.

    bad_inputs_test.py TOLK_CALL STANDIN_DIR
"""
import json
import os
import shutil
import subprocess
import sys

from home_fixture import manifest, work_folder, write

call, standin = sys.argv[1:3]
work = work_folder("tolk-bad-inputs-")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
failed = []

write(os.path.join(home, "Desktop/todo.txt"), "buy milk\n")
write(os.path.join(home, "Documents/notes.txt"), "notes\n")
# A link on the Desktop into the Library: a path through it is judged where it leads.
os.makedirs(os.path.join(home, "Library/Preferences"))
os.symlink(os.path.join(home, "Library"), os.path.join(home, "Desktop/lib"))
# The tools a policy leaves off are offered here, as an organisation may turn them on.
write(os.path.join(data, "policy.override.json"),
      json.dumps({"requires_tools_add": ["mac_move_to_trash", "mac_staged_remove", "mac_login_items_disable",
                                         "mac_login_items_enable", "mac_uninstall_app"]}))

# Each row: the tool, its input, and a part of the reason it is refused with.
rows = [
    ("mac_move_to_trash", {"paths": ["~/Desktop/todo.txt"]}, "not an absolute path: ~/Desktop/todo.txt"),
    ("mac_move_to_trash", {"paths": [os.path.join(home, "Desktop/../Desktop/todo.txt")]}, "path contains '..'"),
    ("mac_move_to_trash", {"paths": [os.path.join(home, "Documents")]}, "is a protected folder"),
    ("mac_staged_remove", {"paths": ["Desktop/todo.txt"]}, "not an absolute path: Desktop/todo.txt"),
    ("mac_staged_remove", {"paths": [os.path.join(home, "Desktop")], "dry_run": True}, "is a protected folder"),
    ("mac_move_file", {"source": "Desktop/todo.txt", "destination": os.path.join(home, "Documents")},
     "source must be an absolute path or begin with ~/"),
    ("mac_move_file", {"source": "", "destination": "~/Documents"}, "source must be an absolute path"),
    ("mac_move_to_trash", {"paths": [os.path.join(home, "Desktop/lib/Preferences")]}, "resolves to an unsafe path"),
    ("mac_staged_remove", {"paths": [os.path.join(home, "Desktop/lib/Preferences")]}, "resolves to an unsafe path"),
    ("mac_move_file", {"source": "~/Desktop/missing.txt", "destination": "~/Documents"}, "does not exist"),
    ("mac_move_file", {"source": "~/Desktop/todo.txt", "destination": "~/Documents/notes.txt"}, "already exists"),
    ("mac_kill_process", {"pid": os.getpid(), "signal": 999, "reason": "frozen"}, "is not a signal number"),
    ("mac_kill_process", {"pid": 0, "reason": "frozen"}, "does not name a single process"),
    ("mac_login_items_disable", {"ids": ["Dropbox"]}, "unrecognized item id: 'Dropbox'"),
    ("mac_login_items_enable", {"ids": ["launchagent:2F7"]}, "unrecognized item id"),
    ("mac_clear_app_cache", {"app_name": "../Documents"}, "not a path"),
    ("mac_app_support_ls", {"app_name": "x/../../.ssh"}, "'..' would leave it"),
    ("mac_app_logs", {"app_name": "Safari", "duration": "forever"}, "duration must be a whole number"),
    ("mac_read_log", {"predicate": "process == \"kernel\"", "duration": "1 week"}, "duration must be a whole number"),
    ("mac_read_log", {"predicate": " "}, "Refused predicate: it is empty"),
    ("mac_ping", {"host": ""}, "Refused host: it is empty"),
    ("mac_ping", {"host": "-f"}, "would be read as an option"),
    ("mac_dns_check", {"domain": "@127.0.0.1"}, "would be read as an option"),
    ("mac_http_check", {"url": "file:///etc/passwd"}, "only http:// and https://"),
    ("mac_uninstall_app", {"action": "Remove", "scan_id": "s1", "ids": []}, "\"action\" must be \"scan\" or \"remove\""),
    ("write_secret", {"secret_name": "token", "file_path": "app/.env", "format": "K={{value}}"},
     "Secret not found"),
    ("crash_log_reader", {"app_name": ""}, "Either 'app_name' or 'log_path' must be provided."),
    ("shell_run", {"reason": "list"}, "Missing required parameter: command"),
]

before = manifest(home)
env = dict(os.environ, HOME=home, TOLK_STANDIN_DIR=standin,
           TOLK_STANDIN_LOGIN_ITEMS=os.path.join(work, "login-items"))
lines = [json.dumps({"name": tool, "input": given}) for tool, given, _ in rows]
done = subprocess.run([call, "--deny", "--data", data], input="\n".join(lines) + "\n", env=env, cwd=home,
                      capture_output=True, text=True, timeout=600)
answers = [json.loads(l) for l in done.stdout.splitlines() if l.strip()]
if len(answers) != len(rows):
    failed.append("tolk-call --deny answered %d of %d lines: %s" % (len(answers), len(rows), done.stderr[-2000:]))
for (tool, given, reason), answer in zip(rows, answers):
    row = "%s %s" % (tool, json.dumps(given))
    if "result" in answer:
        failed.append("%s ran or asked: %s" % (row, json.dumps(answer["result"])[:300]))
    elif (answer.get("decision"), answer.get("by")) != ("refused", "invalid_input"):
        failed.append("%s was not refused for its input: %s" % (row, json.dumps(answer)[:300]))
    elif reason not in answer.get("failure", ""):
        failed.append("%s: expected %r in %r" % (row, reason, answer.get("failure")))
if manifest(home) != before:
    failed.append("the home changed")

shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
