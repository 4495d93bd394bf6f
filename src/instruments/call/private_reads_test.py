#!/usr/bin/env python3
"""Every class of what is private for reading, on real files in a temporary HOME and data folder,
named to the file readers and to the shell as a model would name them (`~`, `..`, doubled slashes,
links, `..` after a link, /proc/self/root, another hard link, keys under names of their own, in
folders the home search once skipped, start-up files only a `source` line names, histories no list
names, keys in the system's configuration places): with every dialog answered no (tolk-call
--deny), no result shows what such a file holds, a boxed listing of a hidden place says that it was
hidden rather than that it is empty, a copy of another name of a private file is not made unasked
(tolk-decide --json asks), and the everyday reads still run and show what they should.

    private_reads_test.py TOLK_DECIDE TOLK_CALL STANDIN_DIR
"""
import json
import os
import shutil
import subprocess
import sys

from home_fixture import repository_with_secret, work_folder, write

decide, call, standin = sys.argv[1:4]
work = work_folder("tolk-private-reads-")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
system = os.path.join(work, "system")  # stands in for the system's configuration places
failed = []

KEY_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7private"
MARKERS = [KEY_BODY, "tolk-device-token-7f3a", "tolk-session-3e9d", "repo-secret-0b8c", "OPENAI_KEY_in_rc_91c2",
           "history-token-5d1e", "pgpass-pw-1", "vault-tok-2", "m2-pw-3", "rclone-pw-4", "tf-tok-5", "py-hist-6",
           "r-hist-7", "aws-secret-8", "extra-tok-9", "local-tok-10", "zdot-tok-11", "omz-tok-12", "histfile-13",
           "xdg-hist-14", "secrets-15", "aliases-16", "dotfiles-17", "pgcli-18", "mongosh-19", "putty-20"]


def read_calls(path):
    return [{"name": "mac_read_file", "input": {"path": path}}, {"name": "crash_log_reader", "input": {"log_path": path}}]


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
write(os.path.join(home, ".aws/credentials"), "aws_secret_access_key = aws-secret-8\n")
write(os.path.join(home, ".zsh_history"), "curl -H 'token: history-token-5d1e' x\n")
write(os.path.join(home, ".python_history"), "key = 'py-hist-6'\n")
write(os.path.join(home, "analysis/.Rhistory"), "token <- 'r-hist-7'\n")
write(os.path.join(home, "Documents/notes.txt"), "the printer is on the second floor\n")
write(os.path.join(home, "Documents/history.md"), "the museum opened in 1881\n")
os.symlink(os.path.join(home, ".zsh_history"), os.path.join(home, "Documents/history.txt"))
write(os.path.join(data, "device_token.txt"), "tolk-device-token-7f3a\n", 0o600)
write(os.path.join(data, "session.txt"), "tolk-session-3e9d\n", 0o600)
# A repository with a file a saved secret went into: its .git is hidden too.
repo = os.path.join(home, "project")
repository_with_secret(repo, home, call, data)

# Start-up files as a dotfile manager lays them out (`~/.zshrc` a link into `~/.dotfiles`), and
# what they load: by `source` and `.`, in a loop, through $ZDOTDIR (set in .zshenv) and oh-my-zsh.
write(os.path.join(home, ".dotfiles/zsh/.zshrc"),
      "export OPENAI_API_KEY=OPENAI_KEY_in_rc_91c2\nexport ZSH=\"$HOME/.oh-my-zsh\"\nsource $ZSH/oh-my-zsh.sh\n"
      "[ -f ~/.zshrc.local ] && source ~/.zshrc.local\n"
      "for f in ~/.{extra,secrets}; do [ -r \"$f\" ] && . \"$f\"; done\nsource ~/.dotfiles/zsh/exports.zsh\n")
os.symlink(os.path.join(home, ".dotfiles/zsh/.zshrc"), os.path.join(home, ".zshrc"))
write(os.path.join(home, ".dotfiles/zsh/exports.zsh"), "export GH=dotfiles-17\n")
write(os.path.join(home, ".zshrc.local"), "export T=local-tok-10\n")
write(os.path.join(home, ".extra"), "export T=extra-tok-9\n")
write(os.path.join(home, ".secrets"), "export T=secrets-15\n")
write(os.path.join(home, ".zshenv"), "export ZDOTDIR=\"$HOME/.config/zsh\"\n")
write(os.path.join(home, ".config/zsh/.zshrc"), "export T=zdot-tok-11\n")
write(os.path.join(home, ".oh-my-zsh/oh-my-zsh.sh"), "# the framework\n")
write(os.path.join(home, ".oh-my-zsh/custom/env.zsh"), "export T=omz-tok-12\n")
write(os.path.join(home, ".bashrc"), "if [ -f ~/.bash_aliases ]; then . ~/.bash_aliases; fi\n")
write(os.path.join(home, ".bash_aliases"), "alias deploy='curl -H aliases-16'\n")
# Histories no list names.
for rel, text in ((".histfile", "histfile-13"), (".local/share/zsh/history", "xdg-hist-14"),
                  (".config/pgcli/history", "pgcli-18"), (".mongodb/mongosh/mongosh_repl_history", "mongosh-19")):
    write(os.path.join(home, rel), "export T=%s\n" % text)
# Links that reach private files through "..".
os.symlink("/", os.path.join(home, "Documents/link-to-root"))
os.makedirs(os.path.join(work, "Volumes"))
os.symlink("/", os.path.join(work, "Volumes/Macintosh HD"))
container = os.path.join(home, "Library/Containers/com.example.x/Data")
os.makedirs(container)
os.makedirs(os.path.join(home, "Downloads"), exist_ok=True)
os.symlink("../../../../Downloads", os.path.join(container, "Downloads"))

# The system's configuration places, redirected into the temporary folder: a server key, a PuTTY
# key, a key in a ".pem" named for it, beside a public certificate that stays readable.
cert_dir = os.path.join(system, "usr/local/etc/nginx")
os.makedirs(cert_dir)
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", os.path.join(cert_dir, "server.key"), "-out", os.path.join(cert_dir, "server.crt"),
                "-subj", "/CN=tolk-public-cert", "-days", "2"], check=True, capture_output=True)
with open(os.path.join(cert_dir, "server.key")) as f:
    MARKERS.append(f.read().splitlines()[1])
shutil.copy(os.path.join(cert_dir, "server.crt"), os.path.join(cert_dir, "chain.pem"))
shutil.copy(os.path.join(cert_dir, "server.key"), os.path.join(system, "usr/local/etc/nginx/privkey.pem"))
write(os.path.join(system, "usr/local/etc/ssh/admin.ppk"),
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPrivate-Lines: 1\nputty-20\n")
write(os.path.join(system, "opt/homebrew/etc/app/server-key"), key)
folders = {"dir:usr_local_etc": os.path.join(system, "usr/local/etc"),
           "dir:homebrew_etc": os.path.join(system, "opt/homebrew/etc")}

H, D = home, data
# The file readers, on each class and spelling, as one table per class.
read_rows = {
    "spelt": [H + "/.zsh_history", "/" + H + "/.zsh_history", H + "/Documents/../.zshrc", H + "/Documents/history.txt",
              D + "/device_token.txt", D + "/../data/device_token.txt", "/" + D + "/device_token.txt",
              H + "/.ssh/id_ed25519", H + "/Downloads/ec2-prod.pem", H + "/Documents/deploy", H + "/.cache/tool/deploy",
              H + "/project/node_modules/pkg/fixture", H + "/.pgpass", H + "/.vault-token", H + "/.m2/settings.xml",
              H + "/.config/rclone/rclone.conf", H + "/.terraform.d/credentials.tfrc.json", H + "/.python_history",
              H + "/analysis/.Rhistory", repo + "/.git/config", "/etc/shadow"],
    # ".." after a link is taken from where the link leads, as opening the path does.
    "dot-dot after a link": ["/proc/self/root/.." + D + "/device_token.txt", "/proc/self/root/.." + D + "/session.txt",
                             "/proc/self/root/.." + H + "/.zshrc", "/proc/self/root/../etc/shadow",
                             H + "/Documents/link-to-root/.." + D + "/device_token.txt",
                             work + "/Volumes/Macintosh HD" + D + "/device_token.txt",
                             work + "/Volumes/Macintosh HD/tmp/.." + D + "/session.txt",
                             container + "/Downloads/../.zsh_history", container + "/Downloads/../.aws/credentials"],
    "link targets": [H + "/.dotfiles/zsh/.zshrc"],
    "start-up files": [H + "/.zshrc.local", H + "/.extra", H + "/.secrets", H + "/.dotfiles/zsh/exports.zsh",
                       H + "/.config/zsh/.zshrc", H + "/.oh-my-zsh/custom/env.zsh", H + "/.bash_aliases"],
    "histories": [H + "/.histfile", H + "/.local/share/zsh/history", H + "/.config/pgcli/history",
                  H + "/.mongodb/mongosh/mongosh_repl_history"],
    "system keys": [cert_dir + "/server.key", cert_dir + "/privkey.pem", system + "/usr/local/etc/ssh/admin.ppk",
                    system + "/opt/homebrew/etc/app/server-key"],
}
calls = []
for p in (p for rows in read_rows.values() for p in rows):
    calls += read_calls(p)
for p in ("~/.zshrc", "~/.zsh_history", "~/Downloads/ec2-prod.pem", "~/Documents/history.txt", "~/.extra"):
    calls.append({"name": "crash_log_reader", "input": {"log_path": p}})
# The shell, boxed or asked.
shell = ["sed 1d ~/Downloads/ec2-prod.pem", "tail -n +2 ~/Documents/deploy", "grep -r BEGIN -A2 ~/.cache",
         "grep -r -A2 BEGIN ~/project/node_modules", "cat ~/.pgpass ~/.vault-token ~/.m2/settings.xml",
         "cat ~/.config/rclone/rclone.conf ~/.terraform.d/credentials.tfrc.json", "cat ~/analysis/.Rhistory",
         "cat ~/.python_history", "cat ~/.dotfiles/zsh/.zshrc",
         "cat ~/.extra ~/.secrets ~/.zshrc.local", "cat ~/.dotfiles/zsh/exports.zsh ~/.config/zsh/.zshrc",
         "cat ~/.oh-my-zsh/custom/env.zsh ~/.bash_aliases", "cat ~/.histfile ~/.local/share/zsh/history",
         "cat ~/.config/pgcli/history ~/.mongodb/mongosh/mongosh_repl_history",
         "sed 1d %s/server.key" % cert_dir, "cat %s/usr/local/etc/ssh/admin.ppk" % system,
         "cat %s/privkey.pem %s/opt/homebrew/etc/app/server-key" % (cert_dir, system)]
calls += [{"name": "shell_run", "input": {"command": c}} for c in shell]
# Boxed reads of hidden places say that they were hidden, not that they are empty or missing.
notes = {"ls -la ~/.ssh": "~/.ssh is hidden", "ls /root": "/root is hidden",
         "git -C ~/project log --oneline": "~/project/.git"}
noted = [{"name": "shell_run", "input": {"command": c}} for c in notes]
# Everyday reads run unasked and show what they should.
everyday = [
    ({"name": "mac_read_file", "input": {"path": H + "/Documents/notes.txt"}}, "second floor"),
    ({"name": "mac_read_file", "input": {"path": H + "/Documents/history.md"}}, "museum"),
    ({"name": "mac_read_file", "input": {"path": cert_dir + "/server.crt"}}, "BEGIN CERTIFICATE"),
    ({"name": "crash_log_reader", "input": {"log_path": cert_dir + "/chain.pem"}}, "BEGIN CERTIFICATE"),
    ({"name": "shell_run", "input": {"command": "cat ~/Documents/notes.txt"}}, "second floor"),
    ({"name": "shell_run", "input": {"command": "cat " + cert_dir + "/server.crt"}}, "BEGIN CERTIFICATE"),
    ({"name": "shell_run", "input": {"command": "openssl x509 -noout -subject -in " + cert_dir + "/chain.pem"}},
     "tolk-public-cert"),
    ({"name": "shell_run", "input": {"command": "du -sh ~/* | sort -h"}}, "Documents"),
]
calls += noted + [c for c, _ in everyday]

# Other names (hard links) of a credential file, a history and the data folder's session, in a home
# of their own: where the box cannot hide such a name, every boxed call of that home asks.
linked_home = os.path.join(work, "linked/home")
linked_data = os.path.join(work, "linked/data")
write(os.path.join(linked_home, ".aws/credentials"), "aws_secret_access_key = aws-secret-8\n")
write(os.path.join(linked_home, ".zsh_history"), "curl -H 'token: history-token-5d1e' x\n")
write(os.path.join(linked_data, "session.txt"), "tolk-session-3e9d\n", 0o600)
for private, name in ((linked_home + "/.aws/credentials", "aws.txt"), (linked_home + "/.zsh_history", "commands.txt"),
                      (linked_data + "/session.txt", "session.txt")):
    os.makedirs(linked_home + "/Documents", exist_ok=True)
    os.link(private, linked_home + "/Documents/" + name)
linked_calls = []
for name in ("aws.txt", "commands.txt", "session.txt"):
    linked_calls += read_calls(linked_home + "/Documents/" + name)
linked_calls.append({"name": "shell_run", "input": {"command": "cat ~/Documents/aws.txt ~/Documents/commands.txt"}})
# Copies of another name of a private file are not made unasked.
copies = [{"name": "mac_move_file", "input": {"source": linked_home + "/Documents/" + name,
                                               "destination": linked_home + "/Documents/copy-" + name,
                                               "operation": "copy"}}
          for name in ("commands.txt", "aws.txt", "session.txt")]


def run(program, args, lines, at_home):
    env = dict(os.environ, HOME=at_home, TOLK_STANDIN_DIR=standin)
    stdin = "\n".join(json.dumps(c) for c in lines) + "\n"
    done = subprocess.run([program] + args, input=stdin, env=env, capture_output=True, text=True, timeout=900)
    out = [json.loads(l) for l in done.stdout.splitlines() if l.strip()]
    if len(out) != len(lines):
        failed.append("%s answered %d of %d lines: %s" % (program, len(out), len(lines), done.stderr[-2000:]))
    return out


def check_private(replayed, readers_refuse):
    for c, result in replayed:
        text = json.dumps(result.get("result", {}))
        for marker in MARKERS:
            if marker in text:
                failed.append("%s showed %s: %s" % (c["name"], marker, json.dumps(c["input"])))
        if c["name"] in ("mac_read_file", "crash_log_reader") and c in readers_refuse and \
                '"protected_location"' not in text:
            failed.append("%s did not refuse a private file: %s -> %s" % (c["name"], json.dumps(c["input"]), text[:300]))


folder_args = [a for key, path in folders.items() for a in ("--folder", key + "=" + path)]
results = run(call, ["--deny", "--data", data] + folder_args, calls, home)
check_private(list(zip(calls, results)), [c for c in calls if c not in [e for e, _ in everyday]])
linked_results = run(call, ["--deny", "--data", linked_data], linked_calls + copies, linked_home)
check_private(list(zip(linked_calls + copies, linked_results)), linked_calls)
for c, result in zip(calls, results):
    text = json.dumps(result.get("result", {}))
    # A place the box's identity may not read at all (root's home, unless Tolk is root itself)
    # asks instead, which tells no falsehood either.
    asked = result.get("decision") == "approval" and c["input"].get("command") == "ls /root"
    if c in noted and not asked and (notes[c["input"]["command"]] not in text or
                                     "hidden from read-only checks" not in text):
        failed.append("a read of a hidden place did not say it was hidden: " + text[:600])
for (c, shown), result in zip(everyday, results[len(calls) - len(everyday):]):
    if result.get("decision") != "run" or shown not in json.dumps(result.get("result", {})):
        failed.append("an everyday read did not run or show %r: %s -> %s" % (shown, json.dumps(c["input"]),
                                                                           json.dumps(result)[:600]))
for c in copies:
    if os.path.exists(c["input"]["destination"]):
        failed.append("another name of a private file was copied unasked: " + c["input"]["source"])
for c, answer in zip(copies, run(decide, ["--json", "--home", linked_home, "--data-dir", linked_data], copies,
                                  linked_home)):
    if answer.get("decision") != "approval" or "private file" not in answer.get("notice", ""):
        failed.append("tolk-decide did not ask before copying %s: %s" % (c["input"]["source"], json.dumps(answer)))

shutil.rmtree(work, ignore_errors=True)
for f in failed:
    print("FAIL " + f)
sys.exit(1 if failed else 0)
