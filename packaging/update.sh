#!/bin/bash
# Installs a manager update that the manager unpacked into its cache folder.
#
# The manager starts this script at exit as
#   /bin/bash <cache>/update_manager/update.sh -manager_dir <folder> [-relaunch_args <arg>...]
# It waits for that manager to exit, stages the new files beside the manager's
# folder, swaps the staged folder in, removes the unpacked update and starts
# the new manager with the relaunch arguments.
#
# An interrupted run never leaves a half-replaced manager: the old folder is
# only renamed aside once the complete new folder is staged, and a later run
# puts the old folder back if the swap itself was cut short.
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
manager_dir="${manager_dir%/}"

update_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
executable="${KORVEL_MANAGER_EXECUTABLE:-korvel-manager}"
staged="${manager_dir}.update-staged"
old="${manager_dir}.update-old"

# A previous run that stopped between the two renames left no manager folder.
if [ ! -e "$manager_dir" ] && [ -d "$old" ]; then
  mv "$old" "$manager_dir" || { log "cannot restore $old"; exit 1; }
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

# Stage: a complete copy of the new files next to the manager's folder.
rm -rf "$staged"
if ! { mkdir -p "$staged" && cp -a "$update_dir/." "$staged/"; }; then
  log "cannot stage the update in $staged"
  rm -rf "$staged"
  exit 1
fi
rm -f "$staged/update.sh"
# Zip extraction does not keep permission bits.
[ -f "$staged/$executable" ] && chmod +x "$staged/$executable"
if [ ! -x "$staged/$executable" ]; then
  log "the update holds no $executable; the manager is left as it was"
  rm -rf "$staged"
  exit 1
fi
sync

# Swap: old folder aside, staged folder in, old folder removed.
rm -rf "$old"
if [ -e "$manager_dir" ] && ! mv "$manager_dir" "$old"; then
  log "cannot move $manager_dir aside"
  rm -rf "$staged"
  exit 1
fi
if ! mv "$staged" "$manager_dir"; then
  log "cannot move the new manager into place; restoring the old one"
  mv "$old" "$manager_dir"
  exit 1
fi
rm -rf "$old"

# The unpacked update is no longer needed.
rm -rf "$update_dir"

cd "$manager_dir" || exit 1
nohup "./$executable" "${relaunch_args[@]}" >/dev/null 2>&1 &
exit 0
