#!/bin/sh
# PrivateFolder.sh DIR: makes DIR (mode 0700) when it is missing, then refuses it unless it is a
# folder, not a link, owned by this user and closed to everyone else. Whatever the build keeps
# there is compiled into every object, so a folder another user could write is never used.
set -eu
dir=$1
if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
  (umask 077 && mkdir -p "$(dirname "$dir")" && mkdir -m 0700 "$dir") 2>/dev/null || [ -d "$dir" ]
fi
if [ -L "$dir" ] || [ ! -d "$dir" ]; then
  echo "$dir: not a folder of its own (a link or a file); remove it" >&2
  exit 1
fi
if [ "$(stat -c %u "$dir")" != "$(id -u)" ]; then
  echo "$dir: owned by another user; remove it" >&2
  exit 1
fi
# Every folder above it too: one that another user owns, or may write without the sticky
# bit, could have it swapped between this check and its use.
me=$(id -u)
parent=$(dirname "$dir")
while :; do
  owner=$(stat -L -c %u "$parent")
  perms=$(stat -L -c %A "$parent")
  if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
    echo "$dir: the folder $parent above it is another user's; keep the cache elsewhere" >&2
    exit 1
  fi
  case "$perms" in
    ?????w???? | ????????w?) case "$perms" in *t | *T) ;; *)
      echo "$dir: others may write the folder $parent above it; keep the cache elsewhere" >&2
      exit 1 ;;
    esac ;;
  esac
  [ "$parent" = / ] && break
  parent=$(dirname "$parent")
done
case "$(stat -c %a "$dir")" in
  700) ;;
  *) echo "$dir: others may use it (mode $(stat -c %a "$dir"), 700 expected); remove it" >&2
     exit 1 ;;
esac
