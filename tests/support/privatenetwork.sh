# Sourced by the scripts that run programs which open sockets, once they have re-executed
# themselves in a network namespace of their own (`unshare -rn`); the shell side of
# privatenetwork.cpp.

# setup_private_network [PATTERN...]: refuses to go on (exit 1) when the namespace shows an
# interface other than lo or one whose whole name matches a PATTERN (grep), as a namespace
# that is not private would; then brings lo up with multicast and routes 224.0.0.0/4 to it.
setup_private_network() {
  local allowed=(-e lo) pattern foreign
  for pattern in "$@"; do
    allowed+=(-e "$pattern")
  done
  foreign=$(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | grep -v -x "${allowed[@]}" | tr '\n' ' ' || true)
  if [ -n "$foreign" ]; then
    echo "refusing to run: interface(s) ${foreign}visible, this is no private network namespace" >&2
    exit 1
  fi
  ip link set lo up multicast on
  ip route replace 224.0.0.0/4 dev lo
}
