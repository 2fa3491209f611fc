#!/bin/bash
# Installs a manager update that the manager unpacked into its cache folder.
#
# The manager starts this script at exit as
#   /bin/bash <cache>/update_manager/update.sh -manager_dir <folder> [-relaunch_args <arg>...]
# where <folder> is the folder of the running manager's executable. The
# script waits for that manager to exit, replaces the manager's files in the
# folder with the update's, removes the unpacked update and starts the new
# manager with the relaunch arguments.
#
# Safety:
# - A manager folder that does not hold the manager executable is refused:
#   nothing is touched, a line goes to stderr and the exit status is 1.
# - Only the entries the update brings are replaced (plus entries that an
#   earlier update installed and this one no longer has, listed in
#   .korvel-manager-files); anything else in the folder is left alone.
# - Replaced entries are first moved aside into a work folder that this run
#   makes inside the manager folder (.korvel-update.XXXXXX, so it lies on the
#   same file system and every move is a rename). The script deletes only
#   that work folder and the unpacked update it came in; a failure puts every
#   moved entry back. A run cut short is mended by the next run, which moves
#   back whatever is missing from an earlier work folder.
# - Installed folders get mode 0755, files 0644, and executables 0755 (the
#   manager executable, files that were executable in the installed build,
#   and files packed with an executable bit).
set -u

log() { echo "update.sh: $*" >&2; }

manager_dir=""
relaunch_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -manager_dir)
      [ $# -ge 2 ] || { log "-manager_dir needs a folder"; exit 2; }
      manager_dir="$2"; shift 2 ;;
    -relaunch_args)
      shift; relaunch_args=("$@"); break ;;
    *)
      log "unknown argument: $1"; exit 2 ;;
  esac
done
[ -n "$manager_dir" ] || { log "missing -manager_dir"; exit 2; }

update_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
executable="${KORVEL_MANAGER_EXECUTABLE:-korvel-manager}"
list_name=".korvel-manager-files"
work_prefix=".korvel-update."

if [ ! -d "$manager_dir" ]; then
  log "refusing $manager_dir: it is not a folder; nothing was changed"
  exit 1
fi
manager_dir="$(cd "$manager_dir" && pwd -P)" || { log "cannot enter $manager_dir"; exit 1; }

# An earlier run cut short between moving an entry aside and moving its
# replacement in: put back what is missing, then drop that run's work folder.
for leftover in "$manager_dir/$work_prefix"??????; do
  [ -d "$leftover/old" ] || continue
  for entry in "$leftover/old"/* "$leftover/old"/.[!.]* "$leftover/old"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name="${entry##*/}"
    if [ ! -e "$manager_dir/$name" ] && [ ! -L "$manager_dir/$name" ]; then
      mv "$entry" "$manager_dir/$name" || { log "cannot restore $manager_dir/$name from $leftover"; exit 1; }
    fi
  done
  rm -rf "$leftover"
done

if [ ! -f "$manager_dir/$executable" ]; then
  log "refusing $manager_dir: it does not hold the manager ($executable); nothing was changed"
  exit 1
fi
if [ "$manager_dir" = "$update_dir" ]; then
  log "refusing $manager_dir: it is the unpacked update itself; nothing was changed"
  exit 1
fi
if [ ! -f "$update_dir/$executable" ]; then
  log "the update holds no $executable; the manager is left as it was"
  exit 1
fi

# Wait (at most a minute) for the manager that started us to exit.
parent_pid="$PPID"
parent_name=$(cat "/proc/$parent_pid/comm" 2>/dev/null || true)
if [ "$parent_name" = "$executable" ]; then
  for _ in $(seq 1 600); do
    kill -0 "$parent_pid" 2>/dev/null || break
    # An exited process that nobody has reaped yet is done too.
    [ "$(awk '{print $3}' "/proc/$parent_pid/stat" 2>/dev/null)" = "Z" ] && break
    [ "$(cat "/proc/$parent_pid/comm" 2>/dev/null)" = "$parent_name" ] || break
    sleep 0.1
  done
fi

# The work folder: new/ holds the staged update, old/ what it replaces.
work="$(mktemp -d "$manager_dir/${work_prefix}XXXXXX")" || { log "cannot write in $manager_dir"; exit 1; }
fail() {
  log "$1; the manager is left as it was"
  rm -rf "$work"
  exit 1
}
mkdir "$work/new" "$work/old" || fail "cannot make a work folder in $manager_dir"
cp -R "$update_dir/." "$work/new/" || fail "cannot stage the update in $work"
rm -f "$work/new/update.sh" "$work/new/$list_name"

# Modes: zip extraction may leave 0700 folders and files without their
# executable bit.
chmod -R u+rwX,go+rX,go-w "$work/new" || fail "cannot set the modes of the staged update"
chmod 0755 "$work/new/$executable" || fail "cannot make $executable executable"
while IFS= read -r -d '' file; do
  rel="${file#"$work/new/"}"
  if [ -f "$manager_dir/$rel" ] && [ -x "$manager_dir/$rel" ]; then
    chmod 0755 "$file" || fail "cannot make $rel executable"
  fi
done < <(find "$work/new" -type f -print0)

# The entries this update installs, at the top level of the manager folder.
entries=()
for entry in "$work/new"/* "$work/new"/.[!.]* "$work/new"/..?*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name="${entry##*/}"
  case "$name" in "$work_prefix"*) fail "the update holds a reserved name: $name" ;; esac
  entries+=("$name")
done
printf '%s\n' "${entries[@]}" > "$work/new/$list_name" || fail "cannot write $list_name"
chmod 0644 "$work/new/$list_name"
entries+=("$list_name")

# Entries an earlier update installed that this one no longer has.
obsolete=()
if [ -f "$manager_dir/$list_name" ]; then
  while IFS= read -r name; do
    case "$name" in ""|.|..|*/*|"$work_prefix"*|"$list_name") continue ;; esac
    [ -e "$manager_dir/$name" ] || [ -L "$manager_dir/$name" ] || continue
    [ -e "$work/new/$name" ] || [ -L "$work/new/$name" ] || obsolete+=("$name")
  done < "$manager_dir/$list_name"
fi
sync

# Swap, entry by entry; every step is a rename within the manager folder.
moved_aside=()
moved_in=()
rollback() {
  local i
  for ((i = ${#moved_in[@]} - 1; i >= 0; i--)); do
    mv "$manager_dir/${moved_in[i]}" "$work/new/${moved_in[i]}" || log "cannot take back $manager_dir/${moved_in[i]}"
  done
  for ((i = ${#moved_aside[@]} - 1; i >= 0; i--)); do
    mv "$work/old/${moved_aside[i]}" "$manager_dir/${moved_aside[i]}" || {
      log "cannot restore $manager_dir/${moved_aside[i]}; it is kept in $work/old"
      exit 1
    }
  done
  fail "$1"
}
for name in "${obsolete[@]}"; do
  mv "$manager_dir/$name" "$work/old/$name" || rollback "cannot move $manager_dir/$name aside"
  moved_aside+=("$name")
done
for name in "${entries[@]}"; do
  if [ -e "$manager_dir/$name" ] || [ -L "$manager_dir/$name" ]; then
    mv "$manager_dir/$name" "$work/old/$name" || rollback "cannot move $manager_dir/$name aside"
    moved_aside+=("$name")
  fi
  mv "$work/new/$name" "$manager_dir/$name" || rollback "cannot move the new $name into $manager_dir"
  moved_in+=("$name")
done
sync

# What was moved aside, and the unpacked update (only the manager's own
# update_manager folder, never a folder the script was merely started from).
rm -rf "$work"
if [ "${update_dir##*/}" = "update_manager" ]; then
  rm -rf "$update_dir"
fi

cd "$manager_dir" || exit 1
nohup "./$executable" "${relaunch_args[@]}" >/dev/null 2>&1 &
exit 0
