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
case "$(stat -c %a "$dir")" in
  700) ;;
  *) echo "$dir: others may use it (mode $(stat -c %a "$dir"), 700 expected); remove it" >&2
     exit 1 ;;
esac
