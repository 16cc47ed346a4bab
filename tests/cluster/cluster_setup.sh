# shellcheck shell=bash
# Sourced by the cluster tests: the start-up that each of their clusters shares. Each function
# stops the test (set -e) where a step fails.

# Stops with status 2 unless every FILE exists, naming the first that does not.
require_built() {
  local file
  for file in "$@"; do
    [[ -e $file ]] || { echo "missing $file: build the default preset first" >&2; exit 2; }
  done
}

# Installs, from Debian, the package of each COMMAND=PACKAGE whose command is missing.
install_missing() {
  local need=() pair
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null || need+=("${pair#*=}")
  done
  ((${#need[@]})) || return 0
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" \
    >/dev/null
}

# Starts munged with a key of its own; its key, socket, pid, log and seed files go in DIR
# (made here, readable by root alone). Returns once munged has written its pid file.
start_munged() {
  local dir=$1
  mkdir -p "$dir"
  mungekey --create --keyfile="$dir/munge.key" --force
  chmod 700 "$dir"
  munged --force --key-file="$dir/munge.key" --socket="$dir/munge.socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed"
  for _ in $(seq 50); do [[ -s $dir/munged.pid ]] && break; sleep 0.1; done
}

# The lines of slurm.conf that every cluster of the tests has: daemons as root, munge through
# the socket start_munged made in WORK/munge, the controller's state, pid and log in WORK, and
# whole CPUs handed out with no accounting.
slurm_conf_common() {
  local work=$1
  cat <<CONF
ClusterName=vemt
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.socket
StateSaveLocation=$work/state
SlurmctldPidFile=$work/slurmctld.pid
SlurmctldLogFile=$work/slurmctld.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
CONF
}
