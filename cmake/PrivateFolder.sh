#!/bin/sh
# PrivateFolder.sh DIR: makes DIR (mode 0700) when it is missing, then refuses it unless it is a
# folder, not a link, owned by this user and closed to everyone else. Whatever the build keeps
# there is compiled into every object, so a folder another user could write is never used.
set -eu
dir=$1
me=$(id -u)
case $dir in /*) ;; *) dir=$(pwd)/$dir ;; esac

# refuse_above PATH WHY: the folder's parents cannot be trusted.
refuse_above() {
  echo "$dir: $2 $1 above it; keep the cache elsewhere" >&2
  exit 1
}
# Every folder above it, as the path is really walked, before anything is made: a folder that
# another user owns, or may write without the sticky bit, and a link another user owns could
# have it swapped between this check and its use. A link is judged by its own owner, then the
# walk goes on through its target's folders.
checked=/
rest=$(dirname "$dir")
hops=0
while :; do
  case $checked in
    /) path=/ ;;
    *) path=$checked ;;
  esac
  if [ -e "$path" ] || [ -L "$path" ]; then
    owner=$(stat -c %u "$path")
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
      if [ -L "$path" ]; then refuse_above "$path" "another user's link"; fi
      refuse_above "$path" "another user's folder"
    fi
    if [ ! -L "$path" ]; then
      case "$(stat -c %A "$path")" in
        ?????w???? | ????????w?) case "$(stat -c %A "$path")" in *t | *T) ;; *)
          refuse_above "$path" "others may write the folder" ;;
        esac ;;
      esac
    fi
  fi
  # The next name on the way.
  while [ "${rest#/}" != "$rest" ]; do rest=${rest#/}; done
  [ -z "$rest" ] && break
  name=${rest%%/*}
  case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
  case $name in
    . | "") continue ;;
    ..) checked=$(dirname "$checked"); continue ;;
  esac
  next=${checked%/}/$name
  if [ -L "$next" ]; then
    owner=$(stat -c %u "$next")
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then refuse_above "$next" "another user's link"; fi
    hops=$((hops + 1))
    if [ "$hops" -gt 40 ]; then refuse_above "$next" "too many links at"; fi
    target=$(readlink "$next")
    case $target in /*) checked=/ ;; esac
    rest=$target/$rest
    continue
  fi
  # A folder still to make is made below the last one checked, with the umask below.
  [ -e "$next" ] || break
  checked=$next
done

if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
  (umask 077 && mkdir -p -- "$(dirname "$dir")" && mkdir -m 0700 -- "$dir") 2>/dev/null || [ -d "$dir" ]
fi
if [ -L "$dir" ] || [ ! -d "$dir" ]; then
  echo "$dir: not a folder of its own (a link or a file); remove it" >&2
  exit 1
fi
if [ "$(stat -c %u "$dir")" != "$me" ]; then
  echo "$dir: owned by another user; remove it" >&2
  exit 1
fi
case "$(stat -c %a "$dir")" in
  700) ;;
  *) echo "$dir: others may use it (mode $(stat -c %a "$dir"), 700 expected); remove it" >&2
     exit 1 ;;
esac
