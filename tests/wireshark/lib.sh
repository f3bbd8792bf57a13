# Shared by the dissector tests: runs tshark with the dissector from the
# source tree and checks decoded fields frame by frame.
#
# Expects LIDAR_DISSECTOR (path of lidar.lua) and LIDAR_TEST_TMP (a scratch
# folder). Exits 77 (skipped) when tshark is not installed.

if ! command -v tshark >/dev/null 2>&1; then
  echo "SKIP: tshark is not installed (scripts/lib/deps.sh installs it as root)"
  exit 77
fi

: "${LIDAR_DISSECTOR:?}" "${LIDAR_TEST_TMP:?}"
ws_tmp=$(mktemp -d "$LIDAR_TEST_TMP/ws.XXXXXX")
trap 'rm -rf "$ws_tmp"' EXIT
failures=0
ws_tshark_opts=()

# The user's own Wireshark preferences never change what the test decodes.
ws_tshark() {
  HOME="$ws_tmp" XDG_CONFIG_HOME="$ws_tmp/config" \
    tshark -X lua_script:"$LIDAR_DISSECTOR" "$@" 2>>"$ws_tmp/tshark.err"
}

# A copy of lidar.lua in a Lua plugin folder is loaded before the -X script,
# and the dissector then keeps the first copy: a stale one would be tested.
ws_check_shadow() {
  local f
  for f in $(HOME="$ws_tmp" tshark -G plugins 2>/dev/null | awk -F'\t' '$1 ~ /^lidar\.lua/ {print $NF}'); do
    if ! cmp -s "$f" "$LIDAR_DISSECTOR"; then
      echo "FAIL: $f differs from $LIDAR_DISSECTOR and is loaded first; remove or update it"
      exit 1
    fi
  done
}

# ws_table FILE FIELD... : one row per frame, frame number first, all
# occurrences of a field joined by ",".
ws_fields=()
ws_table() {
  local file=$1; shift
  ws_fields=("$@")
  local args=() f
  for f in "$@"; do args+=(-e "$f"); done
  ws_tshark -r "$file" "${ws_tshark_opts[@]}" -T fields -E separator=/t -E occurrence=a -E aggregator=, \
    -e frame.number "${args[@]}" >"$ws_tmp/table"
}

# field FRAME FIELD : the field's text in that frame
field() {
  local i col=0
  for i in "${!ws_fields[@]}"; do
    [ "${ws_fields[$i]}" = "$2" ] && col=$((i + 2))
  done
  [ $col -gt 0 ] || { echo "test bug: $2 is not in the table" >&2; exit 2; }
  awk -F'\t' -v f="$1" -v c=$col '$1 == f { print $c }' "$ws_tmp/table"
}

# check FRAME FIELD EXPECTED
check() {
  local got
  got=$(field "$1" "$2")
  if [ "$got" != "$3" ]; then
    echo "FAIL: frame $1 $2: got '$got', expected '$3'"
    failures=$((failures + 1))
  fi
}

# No Lua error and no malformed frame anywhere in a capture.
ws_check_clean() {
  local out
  out=$(ws_tshark -r "$1" "${ws_tshark_opts[@]}" -V)
  if grep -q -e 'Lua Error' -e 'Malformed Packet' <<<"$out"; then
    echo "FAIL: Lua errors or malformed frames in $1:"
    grep -e 'Lua Error' -e 'Malformed Packet' <<<"$out" | head -5
    failures=$((failures + 1))
  fi
  if grep -q -i 'lua' "$ws_tmp/tshark.err"; then
    echo "FAIL: tshark reported:"; cat "$ws_tmp/tshark.err"
    failures=$((failures + 1))
  fi
}

ws_finish() {
  if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
