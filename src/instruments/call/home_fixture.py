"""What the command-line tests of tolk-decide and tolk-call share: a temporary folder the box can
reach, files written into it, and a manifest of a folder to prove nothing changed."""
import hashlib
import os
import sqlite3
import subprocess
import tempfile


def work_folder(prefix):
    """A new temporary folder. As root, what runs unasked runs as an id of its own, which must
    reach the HOME inside it as a user's own box would."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o711)
    return work


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def manifest(root):
    """Every entry under root: kind, mode, size, owner, times and content (links by target)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            entry = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns)
            if os.path.islink(p):
                entry += ("link", os.readlink(p))
            elif os.path.isfile(p):
                entry += ("file", sha256(p))
            out[os.path.relpath(p, root)] = entry
    return out


def repository_with_secret(repo, home, call, data):
    """A git repository whose committed .env the journal of `data` says a saved secret went
    into, as a write_secret call would have left it (tolk-call `call` makes the journal)."""
    write(os.path.join(repo, ".env"), "API_TOKEN=repo-secret-0b8c\n")
    git_env = dict(os.environ, HOME=home, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    for args in (["init", "-q"], ["add", ".env"], ["commit", "-qm", "x"]):
        subprocess.run(["git", "-C", repo] + args, env=git_env, check=True, capture_output=True)
    subprocess.run([call, "--data", data], input="", env=dict(os.environ, HOME=home), capture_output=True,
                   timeout=120)
    with sqlite3.connect(os.path.join(data, "journal.db")) as db:
        db.execute("INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, undo_input) "
                   "VALUES ('s1', 'x', '2026-01-01T00:00:00Z', 'write_secret', ?, '', 'null')",
                   ("Appended one line to " + os.path.join(repo, ".env") + " (value redacted)",))
