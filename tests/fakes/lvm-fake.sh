#!/bin/sh
# Stands in for the LVM tools (lvs, vgs, lvcreate, lvremove): the tests link those names to it.
# Every call is appended to $LVM_FAKE_DIR/calls as the tool's name and one argument per line,
# then an empty line. The answer comes from $LVM_FAKE_DIR/table, one line per answer:
#   <tool and arguments, space-separated>|<exit status>|<stdout>|<stderr>|<effect>
# The n-th call of a command line takes its n-th table line; the last one repeats. Effects:
# "copy SRC DST" makes a snapshot's device (an image file), "remove PATH" takes it away.
set -u
dir=${LVM_FAKE_DIR:?}
tool=$(basename "$0")
{
  printf '%s\n' "$tool"
  for a in "$@"; do printf '%s\n' "$a"; done
  printf '\n'
} >>"$dir/calls"
key="$tool $*"
seen=0
[ -f "$dir/keys" ] && seen=$(grep -cxF -e "$key" "$dir/keys")
printf '%s\n' "$key" >>"$dir/keys"

i=0
found=
while IFS='|' read -r k code out err effect; do
  [ "$k" = "$key" ] || continue
  found="$code|$out|$err|$effect"
  [ "$i" -ge "$seen" ] && break
  i=$((i + 1))
done <"$dir/table"
if [ -z "$found" ]; then
  printf 'fake %s: no answer for: %s\n' "$tool" "$key" >&2
  exit 99
fi
IFS='|' read -r code out err effect <<EOT
$found
EOT
[ -n "$out" ] && printf '%b\n' "$out"
[ -n "$err" ] && printf '%b\n' "$err" >&2
case $effect in
  copy\ *) set -- $effect && cp "$2" "$3" ;;
  remove\ *) set -- $effect && rm -f "$2" ;;
esac
exit "$code"
