#!/usr/bin/env bash
# `morlan-gis area` under Slurm: starts a one-node cluster on this host (munged, slurmctld and
# slurmd with a generated slurm.conf, everything in a temporary folder), computes the area of
# a sample disc as an array job of four shares and the mosaic as a job that depends on them,
# computes the same area with one plain run, and compares the results byte for byte. The
# daemons stop and the folder goes when the script ends, however it ends.
#
#   scripts/slurm-test.sh     as root (as CI runs); Debian: apt-get install slurm-wlm munge
#   MORLAN_GIS=PATH scripts/slurm-test.sh    the same with another build of morlan-gis
#
# Exit 0 when the results are equal, 1 when they differ or a job fails. Where the cluster
# cannot run here (not root, Slurm or munge missing, daemons not up in time) or morlan-gis has
# no area command, it prints "skipped: <reason>" and exits 0; without area it still runs a
# small array job and its dependent job, to show that the cluster works.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PATH:/usr/sbin:/sbin"

show_logs=0  # set when the daemons' and jobs' logs should be shown before they go
skip() {
  echo "skipped: $*"
  exit 0
}
fail() {
  show_logs=1
  echo "slurm-test: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "not root (the daemons run as root here, as in CI)"
for tool in munged munge slurmctld slurmd sbatch scontrol sinfo squeue scancel; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool (Debian: apt-get install slurm-wlm munge)"
done

. scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morlan-mkdisc morlan-gis >/dev/null
mkdisc=$PWD/build/morlan-mkdisc
gis=${MORLAN_GIS:-$PWD/build/morlan-gis}  # another build of it may be named to be tried

work=$(mktemp -d -t morlan-slurm.XXXXXX)
chmod 755 "$work"  # munged wants its socket's folder open to all
mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log" "$work/jobs"
daemons=() # "name pid", in the order started

# Jobs first, so that no job step outlives its slurmd; then the daemons, newest first.
waiter=""  # a background sbatch --wait
stop() {
  set +e
  trap '' PIPE  # a reader of the output gone must not cut the cleaning short
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null
  local k name pid
  for ((k = 0; k < ${#daemons[@]}; k++)); do
    read -r name pid <<<"${daemons[k]}"
    [ "$name" = slurmctld ] && kill -0 "$pid" 2>/dev/null && break
  done
  if [ "$k" -lt "${#daemons[@]}" ]; then  # slurmctld is up to cancel the jobs
    ids=$(squeue -h -o %A 2>/dev/null)
    if [ -n "$ids" ]; then
      # shellcheck disable=SC2086
      scancel $ids 2>/dev/null
      for _ in $(seq 50); do [ -z "$(squeue -h -o %A 2>/dev/null)" ] && break; sleep 0.2; done
    fi
  fi
  for ((k = ${#daemons[@]} - 1; k >= 0; k--)); do
    read -r name pid <<<"${daemons[k]}"
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "slurm-test: $name (pid $pid) did not stop in 10 s; killed" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  if [ "$show_logs" = 1 ]; then
    for f in "$work"/log/* "$work"/jobs/*.out; do
      [ -s "$f" ] && { echo "--- ${f#"$work"/}"; tail -n 20 "$f"; } >&2
    done
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until the check in $1 holds, at most $2 seconds and while the daemons live; else
# says why and returns 1.
await() {
  local check=$1 deadline=$((SECONDS + $2)) entry name pid
  until eval "$check"; do
    for entry in "${daemons[@]}"; do
      read -r name pid <<<"$entry"
      kill -0 "$pid" 2>/dev/null || { echo "$name exited"; return 1; }
    done
    [ "$SECONDS" -lt "$deadline" ] || { echo "not within $2 s"; return 1; }
    sleep 0.2
  done
}

# Where the cluster does not come up here, the test is skipped, with the daemons' logs.
cannot_start() {
  show_logs=1
  skip "$@"
}

started=$(date +%s.%N)

# munge: a key of our own and a daemon on a socket of our own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged -F --key-file="$work/munge/munge.key" --socket="$socket" --pid-file="$work/munge/munged.pid" \
  --seed-file="$work/munge/munged.seed" --log-file="$work/log/munged.log" >/dev/null 2>&1 &
daemons+=("munged $!")
why=$(await "munge -n -S '$socket' 2>/dev/null | unmunge -S '$socket' >/dev/null 2>&1" 10) ||
  cannot_start "munged did not come up ($why)"

# Free ports for the two Slurm daemons: a connection refused is a port nobody listens on.
free_port() {
  local p
  for p in $(shuf -i 20000-60999 -n 100); do
    [ "$p" != "${1:-}" ] || continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
ctld_port=$(free_port) || skip "no free port found"
slurmd_port=$(free_port "$ctld_port") || skip "no second free port found"

# This host as controller and only node, with what slurmd finds of its processors.
node_line=$(slurmd -C 2>/dev/null | head -n 1 | sed 's/ RealMemory=[0-9]*//') || true
node=$(sed -n 's/^NodeName=\([^ ]*\).*/\1/p' <<<"$node_line")
[ -n "$node" ] || skip "slurmd -C does not describe this host"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=morlan-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
# No cgroups: containers seldom lend them, and one node needs no fencing.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
# A job whose dependency failed is cancelled instead of waiting for ever.
DependencyParameters=kill_invalid_depend
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" >"$work/log/slurmctld.out" 2>&1 &
daemons+=("slurmctld $!")
slurmd -D -f "$SLURM_CONF" -N "$node" >"$work/log/slurmd.out" 2>&1 &
daemons+=("slurmd $!")
# shellcheck disable=SC2016 # await evaluates it
why=$(await '[ "$(sinfo -h -n "$node" -o %t 2>/dev/null)" = idle ]' 30) ||
  cannot_start "the cluster did not come up ($why)"
echo "Slurm cluster $node up in $(awk -v a="$started" -v b="$(date +%s.%N)" \
  'BEGIN { printf "%.1f", b - a }') s (slurmctld port $ctld_port, slurmd port $slurmd_port)"

# Submits the array of four shares of script $1 and then, depending on them, script $2,
# waiting for it at most $3 seconds. Returns 1 unless the second job ran and completed.
shares_then() {
  local array merge status=0
  array=$(sbatch --parsable --array=0-3 --job-name=share --output="$work/jobs/share-%a.out" "$1")
  array=${array%%;*}
  # In the background, so that a signal to the script is acted on at once.
  timeout "$3" sbatch --parsable --wait --dependency="afterok:$array" --job-name=merge \
    --output="$work/jobs/merge.out" "$2" >"$work/merge.id" &
  waiter=$!
  wait "$waiter" || status=$?
  waiter=""
  [ "$status" = 0 ] || return 1
  # The wait ends well too for a merge cancelled because a share failed.
  merge=$(head -n 1 "$work/merge.id")
  scontrol -o show job "${merge%%;*}" | grep -q 'JobState=COMPLETED'
}

# The cluster itself: each share writes its index, the dependent job gathers them.
cat >"$work/smoke-share.sh" <<EOF
#!/bin/sh
echo "share \$SLURM_ARRAY_TASK_ID of \$SLURM_ARRAY_TASK_COUNT" >"$work/jobs/smoke-\$SLURM_ARRAY_TASK_ID"
EOF
cat >"$work/smoke-merge.sh" <<EOF
#!/bin/sh
cat "$work/jobs/smoke-0" "$work/jobs/smoke-1" "$work/jobs/smoke-2" "$work/jobs/smoke-3" \
  >"$work/jobs/smoke-all"
EOF
t0=$SECONDS
shares_then "$work/smoke-share.sh" "$work/smoke-merge.sh" 120 ||
  fail "the array job and its dependent job did not run"
printf 'share %s of 4\n' 0 1 2 3 | cmp -s - "$work/jobs/smoke-all" ||
  fail "the dependent job did not see the four shares"
echo "An array job of four shares and a job depending on it ran in $((SECONDS - t0)) s"

# area is there when the help names it, or when trying it does not meet an unknown command.
help=$("$gis" --help 2>&1 || true)
if ! grep -Eq '(^|[[:space:]])morlan-gis area([[:space:]]|$)' <<<"$help"; then
  trial=$("$gis" area 2>&1 || true)
  [[ $trial != *"unknown command"* ]] ||
    skip "this morlan-gis has no area command (the cluster itself works)"
fi

# The area: four shares under Slurm, each taking its share from SLURM_ARRAY_TASK_ID, the
# mosaic in a job after them; and one plain run of the same area.
disc=$work/disc
window=$("$mkdisc" "$disc" --sw 533946 --size 2x2 --terrain relief --seed 7 --sea 0.3 | tail -n 4)
read -r -d '' north south east west <<<"$window" || true
area=("$gis" area --disc "$disc" --north "$north" --south "$south" --east "$east" --west "$west"
  --distance 500 --name sample --values)
mkdir -p "$work/shares" "$work/plain"
{
  echo '#!/bin/bash'
  printf '%q ' exec "${area[@]}" --output "$work/shares" --jobs 4
  echo
} >"$work/area-share.sh"
{
  echo '#!/bin/bash'
  printf '%q ' exec "${area[@]}" --output "$work/shares" --jobs 4 --merge
  echo
} >"$work/area-merge.sh"
t0=$SECONDS
shares_then "$work/area-share.sh" "$work/area-merge.sh" 900 ||
  fail "the shares or the merge of the area failed"
echo "The area in four shares and their merge ran in $((SECONDS - t0)) s"
"${area[@]}" --output "$work/plain" >"$work/log/plain-area.out" 2>&1 || fail "the plain area run failed"

for f in sample_chijou.tif sample_chika.tif sample.tif; do
  [ -f "$work/plain/$f" ] || fail "the plain run wrote no $f"
done
differ=()
for path in "$work"/plain/*.tif; do
  f=${path##*/}
  cmp -s "$path" "$work/shares/$f" || differ+=("$f")
done
[ "${#differ[@]}" -eq 0 ] || fail "the merged shares differ from the plain run in: ${differ[*]}"
echo "The merged shares equal the plain run byte for byte: $(cd "$work/plain" && echo *.tif)"
