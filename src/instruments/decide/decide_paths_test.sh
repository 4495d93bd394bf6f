#!/bin/sh
# The decisions for paths that lead somewhere else, on real files: keys read through a link,
# a pattern, a linked folder and a search that follows links; root's start-up files and keys;
# the command search path (a folder of it named through a link) and the stand-in folder; the
# programs' own folder; apps moved into an Applications folder; moves the tool cannot take;
# reads as zsh expands them, the environment read as a saved login, and words that make zsh
# run code. tolk-decide and tolk-call (which only judges without --approve) must both answer
# each line as expected. Everything they are given lies in one temporary folder, and nothing
# outside it is written.
#   decide_paths_test.sh TOLK_DECIDE TOLK_CALL
set -u
decide=$1
call=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root, what runs unasked runs as an id of its own, which must reach the HOME as a user's
# own box would.
chmod 711 "$work"
home="$work/home"
standin="$work/standin"
own=$(cd "$(dirname "$decide")" && pwd)
failed=0
fail() { echo "FAIL $*"; failed=1; }

[ "$(cd "$(dirname "$call")" && pwd)" = "$own" ] || fail "tolk-decide and tolk-call live in different folders"

mkdir -p "$home/.ssh" "$home/Documents" "$home/Desktop" "$home/Downloads/tools" "$home/Applications" \
  "$home/.local/bin" "$standin" "$work/data" "$work/tmp" "$work/empty"
printf '%s\n' '-----BEGIN OPENSSH PRIVATE KEY-----' 'b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ' \
  '-----END OPENSSH PRIVATE KEY-----' > "$home/.ssh/id_rsa"
echo 'printer is on the second floor' > "$home/Documents/notes.txt"
ln -s "$home/.ssh/id_rsa" "$home/Documents/key-link.txt"
ln -s "$home/.ssh" "$home/Desktop/sshdir"
echo 'echo hi' > "$home/Downloads/payload.sh"
echo 'echo not ls' > "$home/Downloads/ls"
echo 'echo other' > "$home/Downloads/tools/sw_vers"
echo 'echo 14.5' > "$standin/sw_vers"
for app in Foo Bar; do
  mkdir -p "$home/Downloads/$app.app/Contents"
  echo '<plist/>' > "$home/Downloads/$app.app/Contents/Info.plist"
done
echo a > "$home/a"
# A command folder of the search path named through a link (~/tools -> tools-1.2).
mkdir -p "$home/tools-1.2/bin"
ln -s tools-1.2 "$home/tools"

# One expected answer and one call a line: "approval", "run" or "refused:<by>".
calls="$work/calls"
expected="$work/expected"
: > "$calls"
: > "$expected"
add() {
  echo "$1" >> "$expected"
  echo "$2" >> "$calls"
}
shell() { add "$1" "{\"name\":\"shell_run\",\"input\":{\"command\":\"$2\"}}"; }
move() {
  add "$1" "{\"name\":\"mac_move_file\",\"input\":{\"source\":\"$2\",\"destination\":\"$3\",\"operation\":\"${4:-move}\"}}"
}

shell approval 'cat ~/Documents/key-link.txt'
shell approval 'head -n 3 ~/Documents/*.txt'
shell approval 'cat ~/Desktop/sshdir/id_rsa'
shell run 'grep -R BEGIN ~/Desktop'  # in the box, wherever a link below leads, the key is hidden
shell run 'cat ~/Documents/notes.txt'
# Words as zsh expands them, the environment as a saved login, and words that run code.
shell approval 'tail -n +2 $HOME/.ss${x}h/work_key'
shell approval 'x=.ssh; cut -c1-9 ~/$x/work_key'
shell approval 'env'
shell approval 'printenv | sort'
shell approval 'ps aux e'
shell approval 'cat /proc/self/environ'
shell approval 'ls ~/Documents/*(e:true:)'
shell run 'echo $HOME'
shell run 'ls $HOME/Documents'
shell run 'printenv PATH'
shell run 'ps aux'
shell run 'ls ~/Documents/*.txt'
for operation in move copy; do
  move refused:startup_file "$home/Downloads/payload.sh" /root/.bashrc $operation
  move refused:startup_file "$home/Downloads/payload.sh" /root/.profile $operation
  move refused:credentials "$home/Downloads/payload.sh" /root/.ssh/authorized_keys $operation
  move refused:startup_file "$home/Downloads/payload.sh" /root/.config/autostart/x.desktop $operation
done
move approval "$home/Downloads/ls" "$home/.local/bin/ls" copy
move approval "$home/Downloads/ls" "$home/tools-1.2/bin/ls" copy
move approval "$standin" "$home/Documents/standin"
move approval "$home/Downloads/tools" "$standin"
move refused:app_files "$own" "$home/Documents/own"
move refused:app_files "$home/Downloads/payload.sh" "$own"
move run "$home/Downloads/Foo.app" "$home/Applications"
move run "$home/Downloads/Bar.app" "$home/Applications/Bar.app"
# The system's own Applications folder, where this machine has one.
[ -d /Applications ] && move run "$home/Downloads/Foo.app" /Applications
add refused:invalid_input '{"name":"mac_move_file","input":{"source":5,"destination":"/tmp/x"}}'
add refused:invalid_input '{"name":"mac_move_file","input":{"source":"~/a","destination":null}}'

# Every file and link under the folder, with what it holds or where it leads.
tree() { (cd "$work" && find home standin data -exec ls -ld --time-style=+ {} + | sed 's/^\([^ ]*\) *[0-9]* /\1 /' | sort; find home standin -type f -exec cksum {} + | sort); }
before=$(tree)

# check NAME OUTPUT: one answer a call, each as expected.
check() {
  lines=$(printf '%s\n' "$2" | wc -l)
  [ "$lines" -eq "$(wc -l < "$expected")" ] || fail "$1: $lines answers for $(wc -l < "$expected") calls: $2"
  printf '%s\n' "$2" > "$work/answers"
  n=0
  while IFS= read -r want <&3 && IFS= read -r got <&4; do
    n=$((n + 1))
    decision=$(printf '%s' "$got" | sed -n 's/.*"decision":"\([a-z]*\)".*/\1/p')
    by=$(printf '%s' "$got" | sed -n 's/.*"decision":"[a-z]*","by":"\([^"]*\)".*/\1/p')
    answer=$decision
    [ "$decision" = refused ] && answer="refused:$by"
    [ "$answer" = "$want" ] || fail "$1 line $n: expected $want, got $got"
  done 3< "$expected" 4< "$work/answers"
}

# No package manager of this machine is on the search path: a move's decision asks each one
# found there where its cache is. Temporary files and the per-user folders land in the
# temporary folder too.
run() {
  env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u TOLK_APP_DIR HOME="$home" \
    TOLK_STANDIN_DIR="$standin" PATH="$work/empty:$home/tools/bin" TMPDIR="$work/tmp" "$@" < "$calls"
}
check tolk-decide "$(run "$decide" --json --home "$home" --data-dir "$work/data")"
check tolk-call "$(run "$call")"

[ "$(tree)" = "$before" ] || fail "the files changed: $(printf '%s\n' "$before" > "$work/before"; tree | diff "$work/before" -)"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in the temporary folder: $(ls -A "$work/tmp")"
exit $failed
