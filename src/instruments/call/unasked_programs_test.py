#!/usr/bin/env python3
"""No program outside the box runs for a call the user did not approve: a Python `.pth` planted in
the user's site-packages of a temporary HOME (it writes a marker when Python starts) stays
unloaded while tolk-decide judges a move into a package cache and while tolk-call --deny (every
dialog answered no) clears the package-manager caches. A pip3 on the search path is a Python
program that would load it; the reclaim still empties pip's cache, by itself.

A web check of a service on this machine, under every spelling of its address, asks (tolk-decide)
and, with the dialog answered no, never reaches the service (tolk-call --deny).

    unasked_programs_test.py TOLK_DECIDE TOLK_CALL STANDIN_DIR
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading

from home_fixture import work_folder, write

decide, call, standin = sys.argv[1:4]
work = work_folder("tolk-unasked-programs-")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
bin_dir = os.path.join(work, "bin")
marker = os.path.join(work, "pth-ran")
failed = []


python = shutil.which("python3")
version = "python%d.%d" % sys.version_info[:2]
write(os.path.join(home, ".local/lib", version, "site-packages/x.pth"),
      "import os; open(%r, 'w').write(os.environ.get('GITHUB_TOKEN', 'ran'))\n" % marker)
# Stand-in package managers: Python programs, as pip3 is, each of which loads the user's
# site-packages when it starts.
for manager in ("pip3", "npm", "pnpm", "yarn", "uv", "cargo", "go", "brew"):
    write(os.path.join(bin_dir, manager), "#!%s\nimport sys\n" % python, 0o755)
write(os.path.join(home, ".cache/pip/http-v2/a/blob"), "x" * 30000)
write(os.path.join(home, "Downloads/setup.txt"), "notes\n")

env = dict(os.environ, HOME=home, TOLK_STANDIN_DIR=standin, PATH=bin_dir + ":/usr/bin:/bin",
           GITHUB_TOKEN="ghp_app_environment_token")
for name in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PIP_CACHE_DIR", "PIP_CONFIG_FILE",
             "PYTHONNOUSERSITE"):
    env.pop(name, None)

# The trap works: the stand-in pip3, run by hand, loads the planted file.
subprocess.run([os.path.join(bin_dir, "pip3"), "cache", "dir"], env=env, capture_output=True, timeout=60)
if not os.path.exists(marker):
    failed.append("the planted .pth did not load when pip3 ran by hand; the test proves nothing")
else:
    os.remove(marker)

move = {"name": "mac_move_file", "input": {"source": os.path.join(home, "Downloads/setup.txt"),
                                           "destination": os.path.join(home, ".cache/pip/setup.txt"),
                                           "operation": "move"}}
decided = subprocess.run([decide, "--json", "--home", home, "--data-dir", data], input=json.dumps(move) + "\n",
                         env=env, capture_output=True, text=True, timeout=300)
answers = [json.loads(l) for l in decided.stdout.splitlines() if l.strip()]
if len(answers) != 1:
    failed.append("tolk-decide answered %d lines: %s" % (len(answers), decided.stderr[-2000:]))
elif answers[0].get("decision") == "run":
    failed.append("a move into pip's cache runs unasked: %s" % answers[0])
if os.path.exists(marker):
    failed.append("deciding a move into a package cache ran a package manager")

clear = {"name": "mac_clear_caches", "input": {"categories": ["package_managers"]}}
replayed = subprocess.run([call, "--deny", "--data", data], input=json.dumps(clear) + "\n", env=env,
                          capture_output=True, text=True, timeout=600)
results = [json.loads(l) for l in replayed.stdout.splitlines() if l.strip()]
if len(results) != 1:
    failed.append("tolk-call --deny answered %d lines: %s" % (len(results), replayed.stderr[-2000:]))
elif "Action denied by user." in json.dumps(results[0]):
    failed.append("clearing the package caches asked: %s" % results[0])
if os.path.exists(marker):
    failed.append("clearing the package caches ran a package manager outside the box")
if os.path.exists(os.path.join(home, ".cache/pip/http-v2")):
    failed.append("pip's cache was not emptied: %s" % (results[0] if results else replayed.stderr[-2000:]))
if not os.path.exists(os.path.join(home, "Downloads/setup.txt")):
    failed.append("the denied move ran")

# A web service of this machine on a port of its own.
requests = []


class Listener(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        requests.append(self.path)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Listener)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = str(server.server_address[1])
spellings = ["127.0.0.1", "0", "0.0.0.0", "0x7f000001", "2130706433", "017700000001", "127.1", "[::ffff:127.0.0.1]",
             "localhost", "localhost.", "LocalHost", "%31%32%37.0.0.1", "user:pw@127.0.0.1"]
checks = [json.dumps({"name": "mac_http_check", "input": {"url": "http://%s:%s/" % (s, port)}}) for s in spellings]
decided = subprocess.run([decide, "--json", "--home", home, "--data-dir", data], input="\n".join(checks) + "\n",
                         env=env, capture_output=True, text=True, timeout=300)
answers = [json.loads(l) for l in decided.stdout.splitlines() if l.strip()]
if len(answers) != len(checks):
    failed.append("tolk-decide answered %d of %d web checks: %s" % (len(answers), len(checks), decided.stderr[-2000:]))
for spelling, answer in zip(spellings, answers):
    if answer.get("decision") != "approval":
        failed.append("a web check of this machine's port does not ask: %s -> %s" % (spelling, answer))
replayed = subprocess.run([call, "--deny", "--data", data], input="\n".join(checks) + "\n", env=env,
                          capture_output=True, text=True, timeout=600)
if len([l for l in replayed.stdout.splitlines() if l.strip()]) != len(checks):
    failed.append("tolk-call --deny did not answer every web check: %s" % replayed.stderr[-2000:])
if requests:
    failed.append("denied web checks reached this machine's service: %s" % requests)
server.shutdown()

shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
