#!/usr/bin/env bash
# A corpus run as a Slurm job array (sbatch --array=1-3, one shard per task) on a one-node cluster
# started here from Debian's slurm-wlm and munge: slurmctld and slurmd on 127.0.0.1, configured in
# a temporary directory and stopped at the end. Every input gets exactly one set of transcripts.
#   slurm_test.sh VOXTRELL FAKES_DIR
set -euo pipefail
voxtrell=$1 fakes=$2
for tool in munged slurmctld slurmd sbatch sinfo ffmpeg python3; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
    { echo "SKIPPED: $tool is missing (scripts/install-deps.sh --test installs slurm-wlm and munge)"; exit 77; }
done
[[ $(id -u) -eq 0 ]] || { echo "SKIPPED: slurmd needs root to start job steps"; exit 77; }
export PATH="$PATH:/usr/sbin"
source "$(dirname "$0")/corpus.sh"

S=$(mktemp -d)
stop() {
  local f
  for f in "$S"/run/slurmd.pid "$S"/run/slurmctld.pid "$S"/run/munged.pid; do
    [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  sleep 1
  for f in "$S"/run/slurmd.pid "$S"/run/slurmctld.pid "$S"/run/munged.pid; do
    [[ -f "$f" ]] && kill -9 "$(cat "$f")" 2>/dev/null || true
  done
  if [[ "${keep_logs:-0}" == 1 ]]; then tail -n 30 "$S"/log/*.log >&2 || true; fi
  rm -rf "$S"
}
trap stop EXIT
keep_logs=1

mkdir -p "$S/key" "$S/run" "$S/log" "$S/state" "$S/spool" "$S/jobs"
chmod 700 "$S/key"
chmod 755 "$S" "$S/run"
head -c 1024 /dev/urandom >"$S/key/munge.key"
chmod 400 "$S/key/munge.key"
munged --key-file="$S/key/munge.key" --socket="$S/run/munge.socket" --pid-file="$S/run/munged.pid" \
  --log-file="$S/log/munged.log" --seed-file="$S/run/munge.seed"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
host=$(hostname -s)
cat >"$S/slurm.conf" <<CONF
ClusterName=voxtrell-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$S/run/munge.socket
CredType=cred/munge
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/run/slurmctld.pid
SlurmdPidFile=$S/run/slurmd.pid
SlurmctldLogFile=$S/log/slurmctld.log
SlurmdLogFile=$S/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=4000 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$S/slurm.conf"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 1 60); do
  sinfo -h -o '%T' 2>/dev/null | grep -qx idle && break
  sleep 0.5
done
sinfo -h -o '%T' | grep -qx idle || { echo "FAILED: the node never became idle"; exit 1; }

stage_corpus "$S/work" "$fakes"
# The job script of docs/cluster.md: every task is given the whole corpus folder.
cat >"$S/jobs/transcribe.sh" <<JOB
#!/bin/bash
#SBATCH --job-name=voxtrell
#SBATCH --output=$S/jobs/%A_%a.out
exec "$voxtrell" transcribe --model base.en --format txt,srt --shard "\$SLURM_ARRAY_TASK_ID/3" "$S/work/corpus"
JOB
chmod +x "$S/jobs/transcribe.sh"
timeout 300 sbatch --wait --array=1-3 --chdir="$S/jobs" "$S/jobs/transcribe.sh" ||
  { cat "$S"/jobs/*.out >&2 || true; echo "FAILED: the job array did not succeed"; exit 1; }
cat "$S"/jobs/*.out
[[ $(ls "$S"/jobs/*.out | wc -l) -eq 3 ]] || { echo "FAILED: expected 3 array tasks"; exit 1; }
check_outputs "$S/work" txt srt
keep_logs=0
