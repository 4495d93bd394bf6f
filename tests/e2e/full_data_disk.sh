#!/bin/sh
# Starts the application (TOLK_E2E_APP) with its data folder on a small file system of its own,
# in a mount namespace of its own, so nothing else on the machine sees it. When the file
# "$HOME/.fill-data-disk" appears, the file system is filled to the last byte and
# "$HOME/.data-disk-full" says so. Root mounts directly; anyone else maps themselves to root in
# a user namespace first.
set -eu
if [ "$(id -u)" = 0 ]; then
  namespace="unshare --mount --propagation private"
else
  namespace="unshare --map-root-user --mount --propagation private"
fi
exec $namespace sh -c '
  set -eu
  mkdir -p "$TOLK_APP_DIR"
  mount -t tmpfs -o size=64m,mode=0700 tolk-data "$TOLK_APP_DIR"
  (
    while [ ! -e "$HOME/.fill-data-disk" ]; do sleep 0.05; done
    dd if=/dev/zero of="$TOLK_APP_DIR/ballast" bs=64k 2>/dev/null || true
    dd if=/dev/zero of="$TOLK_APP_DIR/ballast-tail" bs=512 2>/dev/null || true
    touch "$HOME/.data-disk-full"
  ) &
  exec "$TOLK_E2E_APP" "$@"
' tolk "$@"
