#!/bin/sh
# Drives tolk-call as an end-to-end test would: decisions alone, approved calls through the
# pipeline into the journal, and commands through the dispatcher, on a temporary HOME and
# data folder with the macOS stand-ins.
#   tolk_call_test.sh TOLK_CALL STANDIN_DIR
set -u
call=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TOLK_STANDIN_DIR="$2"
mkdir -p "$HOME"
data="$work/data"
failed=0

# expect NAME TEXT PATTERN: the text holds the fixed string.
expect() {
  case "$2" in
    *"$3"*) ;;
    *) echo "FAIL $1: expected $3 in: $2"; failed=1 ;;
  esac
}
# refuse NAME TEXT PATTERN: the text does not hold it.
refuse() {
  case "$2" in
    *"$3"*) echo "FAIL $1: unexpected $3 in: $2"; failed=1 ;;
  esac
}

# Without --approve nothing runs: a write is only judged.
out=$(printf '%s\n' '{"name":"shell_run","input":{"command":"touch ~/judged","reason":"r","changes_system":true,"needs_admin":false}}' \
  '{"name":"shell_run","input":{"command":"ls /tmp"}}' '{"name":"nope"}' '' | "$call")
expect judged "$out" '"decision":"approval","by":null,"tier":"NeedsApproval","elevates":false}'
expect judged-read "$out" '{"input":{"name":"shell_run","input":{"command":"ls /tmp"}},"decision":"run"'
expect unknown "$out" '{"input":{"name":"nope"},"decision":"refused","by":"unknown_tool"'
refuse judged-ran "$out" '"result"'
[ -e "$HOME/judged" ] && { echo "FAIL judged: the write ran"; failed=1; }

# With --approve the write runs after its dialog, and the journal holds it.
out=$(printf '%s\n' '{"name":"shell_run","input":{"command":"echo made > ~/made.txt","reason":"r","changes_system":true,"needs_admin":false}}' \
  '{"name":"shell_run","input":{"command":"printf \"%s\" \"$HOME\""}}' | "$call" --approve --data "$data")
expect approved "$out" '"decision":"approval"'
expect approved-result "$out" '"result":{"text":"(no output, exit code: 0)"'
expect read-result "$out" "\"text\":\"$HOME"
[ "$(cat "$HOME/made.txt" 2>/dev/null)" = made ] || { echo "FAIL approved: ~/made.txt not written"; failed=1; }
conversation=${out#*\"conversation\":\"}; conversation=${conversation%%\"*}
out=$("$call" --command get_changes "{\"sessionId\":\"$conversation\"}" --data "$data")
expect journal "$out" 'echo made > ~/made.txt'

# A refused call is made all the same, and says why.
out=$(echo '{"name":"shell_run","input":{"command":"rm -rf ~"}}' | "$call" --approve)
expect refused "$out" '"decision":"refused"'
expect refused-text "$out" '"result":{"text":"'

# An endless output ends at its cap: the spill file holds the cap, the result says the output
# was cut, and the process's peak memory stays far below the output's size.
out=$(echo '{"name":"shell_run","input":{"command":"yes"}}' | "$call" --approve --memory 2>"$work/memory")
expect cut "$out" '[Output cut: the command wrote more than 32.0MB, so it was stopped there.'
expect cut-run "$out" '"decision":"run"'
spill=$(printf '%s' "$out" | grep -o '/tmp/tolk-output-shell_run-[0-9]*-[0-9]*\.txt' | head -n 1)
if [ -n "$spill" ]; then
  size=$(wc -c < "$spill")
  [ "$size" -eq 33554432 ] || { echo "FAIL cut-spill: $size bytes in $spill"; failed=1; }
  rm -f "$spill"
else
  echo "FAIL cut-spill: no spill file named"; failed=1
fi
memory=$(tail -n 1 "$work/memory")
idle=${memory#*\"idle_kib\":}; idle=${idle%%,*}
peak=${memory#*\"peak_kib\":}; peak=${peak%%\}*}
case "$idle$peak" in
  *[!0-9]* | "") echo "FAIL memory: $memory"; failed=1 ;;
  *) [ $((peak - idle)) -lt 204800 ] || { echo "FAIL memory: peak $peak KiB, idle $idle KiB"; failed=1; } ;;
esac

# Commands: arguments are read by kind, an unknown name fails, stand-ins answer the tools.
out=$("$call" --command get_session_mode '{"sessionId":7}'); status=$?
[ $status -eq 1 ] || { echo "FAIL bad-args: exit $status"; failed=1; }
expect bad-args "$out" '{"error":'
out=$("$call" --command no_such_command); status=$?
[ $status -eq 1 ] || { echo "FAIL unknown-command: exit $status"; failed=1; }
out=$("$call" --command run_health_check)
expect health "$out" 'overall_score'
exit $failed
