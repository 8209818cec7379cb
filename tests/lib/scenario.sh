# shellcheck shell=bash disable=SC2034
# The shell library of the numbered scenarios (the service, boot and repository tiers, run by
# tests/lib/run-scenarios) and of the scripts that make their roots; sourced, not run. Each
# scenario runs in a shell of its own: pass, fail and skip end that scenario only.
#   pass/fail/skip, skip_status    a scenario's end: 0, 1 and 77 ("SKIPPED: reason" on stdout)
#   combine_status STATUS...       the one rule for a whole made of parts
#   start_job, wait_jobs           jobs side by side, their results combined by that rule
#   now, elapsed, nap, wait_until  time and waits
#   journal_end, vadok_levelled, vadok_lines, vadok_logged
#                                  the journal of the system the scenarios run on (on_system)
#   find_leader CGROUP             process 1 of a container started in CGROUP
#   debian_mirror, apt_proxy, debian_root
#                                  the machine's Debian archive and proxy, and the cached roots
# A tier's own helpers come after this file and may define fail_context (what a failure
# prints after its message), on_system (the command that runs one on the tier's system, an
# array: empty for the guest's own), wait_pause (the pause between tries after the first
# second of a wait, 0.1 s by default).
skip_status=77
on_system=()

pass() {
  [ $# -eq 0 ] || echo "$*"
  exit 0
}
fail() {
  echo "FAILED: $*" >&2
  if declare -F fail_context > /dev/null; then fail_context >&2 || true; fi
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit "$skip_status"
}

# combine_status STATUS...: prints the status of a whole whose parts ended with these: the
# first failure's (any status but 0 and 77) where one failed, a skip never hiding it; else 77
# where one skipped; 0 only where all passed (and where there were none).
combine_status() {
  local s skipped=no
  for s in "$@"; do
    case $s in
      0) ;;
      "$skip_status") skipped=yes ;;
      *) echo "$s"; return 0 ;;
    esac
  done
  if [ "$skipped" = yes ]; then echo "$skip_status"; else echo 0; fi
}

# Jobs side by side. start_job NAME LOG COMMAND...: COMMAND (under set -e) in the background,
# its output in LOG. wait_jobs PREFIX: waits for each job in the order they started, prints
# "=== PREFIX: NAME", its output whole and its result with its time, and returns the status
# of them all (combine_status).
job_names=() job_pids=() job_logs=()
start_job() {
  local name=$1 log=$2
  shift 2
  (started=$(now)
   set +e
   (set -e; "$@")
   status=$?
   elapsed "$started" > "$log.time"
   exit "$status") > "$log" 2>&1 < /dev/null &
  job_names+=("$name") job_pids+=("$!") job_logs+=("$log")
}
wait_jobs() {
  local i result took statuses=()
  for i in "${!job_pids[@]}"; do
    echo "=== $1: ${job_names[$i]}"
    result=0
    wait "${job_pids[$i]}" || result=$?
    cat "${job_logs[$i]}"
    took=$(cat "${job_logs[$i]}.time" 2>/dev/null || echo "?")
    case $result in
      0) echo "=== $1: ${job_names[$i]}: passed in $took s" ;;
      "$skip_status") echo "=== $1: ${job_names[$i]}: skipped after $took s" ;;
      *) echo "=== $1: ${job_names[$i]}: FAILED after $took s (status $result)" ;;
    esac
    statuses+=("$result")
  done
  job_names=() job_pids=() job_logs=()
  return "$(combine_status "${statuses[@]}")"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# nap SECONDS: a pause without starting a process (read's timeout on a pipe that nothing
# writes to); under TCG each process started costs the guest a good part of its processor.
nap() {
  [ -n "${nap_fd:-}" ] || exec {nap_fd}<> <(:)
  read -r -t "$1" -u "$nap_fd" || true
}
# wait_until SECONDS DESCRIPTION COMMAND...: COMMAND until it succeeds, for SECONDS of the
# clock: every 0.1 s for the first second, then every wait_pause (a try under TCG, a
# journalctl or systemctl, costs the guest more processor than a shorter pause would gain).
wait_until() {
  local limit=$1 what=$2 tries=0
  shift 2
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" > /dev/null 2>&1 && return 0
    tries=$((tries + 1))
    if [ "$tries" -le 10 ]; then nap 0.1; else nap "${wait_pause:-0.1}"; fi
  done
  fail "timed out after $limit s waiting until $what"
}

# The journal of the tier's system: the guest's own, or a container's through on_system.
journal() { "${on_system[@]}" journalctl --no-pager "$@"; }
# journal_end: the cursor of the journal's end now. A wait on the journal takes it before what
# it waits for, and reads all that came after it at each try.
journal_end() { journal -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
# vadok_levelled CURSOR: "PRIORITY MESSAGE" for each line about the service after CURSOR (an
# empty CURSOR: since the boot), its own and the service manager's about it. Read without
# journalctl's matches (-u, -p): with them, --after-cursor leaves out the first entry that
# matches (systemd 252), and a single line at err went unseen.
vadok_levelled() {
  local from=(-b)
  [ -z "$1" ] || from=(--after-cursor="$1")
  journal "${from[@]}" -o export --output-fields=PRIORITY,MESSAGE,_SYSTEMD_UNIT,UNIT |
    awk -v RS= -F '\n' '{
      p = ""; m = ""; ours = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^PRIORITY=/) p = substr($i, 10)
        else if ($i ~ /^MESSAGE=/) m = substr($i, 9)
        else if ($i == "_SYSTEMD_UNIT=vadok.service" || $i == "UNIT=vadok.service") ours = 1
      }
      if (ours) print p, m
    }'
}
# vadok_lines CURSOR [LEVEL]: the lines about vadok after CURSOR, at LEVEL (0 to 7) or more urgent.
vadok_lines() { vadok_levelled "$1" | awk -v most="${2:-7}" '$1 <= most { sub(/^[0-9]+ /, ""); print }'; }
# vadok_logged CURSOR LEVEL TEXT: whether such a line holds TEXT.
vadok_logged() { vadok_lines "$1" "$2" | grep -qF -- "$3"; }
heartbeat_msg='GPIO4 rising edge detected → do I2C transaction'

# find_leader CGROUP: sets leader to process 1 of the container whose systemd-nspawn was
# started in CGROUP (its payload's process with PID 1 in its namespace); fails while there is none.
find_leader() {
  local p
  while read -r p; do
    if awk '/^NSpid:/ { exit $NF == 1 ? 0 : 1 }' "/proc/$p/status" 2>/dev/null; then
      leader=$p
      return 0
    fi
  done < <(find "$1/payload" -name cgroup.procs -exec cat {} + 2>/dev/null)
  return 1
}

# debian_mirror: the URI of the Debian archive (not the security archive) that this machine's
# apt takes its own release from: the first source of type deb, one-line (sources.list and
# sources.list.d/*.list) or deb822 (sources.list.d/*.sources, Enabled: no left out), whose
# suites hold the machine's codename itself (VERSION_CODENAME of /etc/os-release; not
# CODENAME-security or CODENAME-updates). apt's own settings say where the files are (and
# APT_CONFIG may name others). VADOK_DEBIAN_MIRROR, when set, is taken instead.
debian_mirror() {
  if [ -n "${VADOK_DEBIAN_MIRROR:-}" ]; then
    echo "${VADOK_DEBIAN_MIRROR%/}"
    return 0
  fi
  local codename list parts uri
  # shellcheck source=/dev/null
  codename=$(. "${VADOK_OS_RELEASE:-/etc/os-release}" && echo "${VERSION_CODENAME:-}")
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local files=("$list")
  files+=("$parts"*.list "$parts"*.sources)
  uri=$(for f in "${files[@]}"; do [ ! -f "$f" ] || printf '%s\0' "$f"; done |
    xargs -0 -r awk -v want="$codename" '
      function take(uri) { if (!found) { found = 1; sub(/\/+$/, "", uri); print uri } }
      # One-line: deb [options] URI SUITE COMPONENT...
      FILENAME !~ /\.sources$/ {
        line = $0
        sub(/#.*/, "", line)
        gsub(/\[[^]]*\]/, " ", line)
        n = split(line, w, " ")
        if (n >= 3 && w[1] == "deb" && w[3] == want) take(w[2])
        next
      }
      # deb822: paragraphs of fields, continuation lines begin with a blank.
      FNR == 1 { paragraph() }
      /^#/ { next }
      /^[ \t]*$/ { paragraph(); next }
      /^[ \t]/ { next }
      {
        key = tolower($0); sub(/:.*/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        field[key] = value
      }
      function paragraph(   t, s, u, i, j, nt, ns) {
        if (field["enabled"] != "no" && field["uris"] != "") {
          nt = split(field["types"], t, " "); ns = split(field["suites"], s, " ")
          split(field["uris"], u, " ")
          for (i = 1; i <= nt; i++) if (t[i] == "deb")
            for (j = 1; j <= ns; j++) if (s[j] == want) take(u[1])
        }
        delete field
      }
      END { paragraph() }')
  if [ -z "$uri" ]; then
    echo "no Debian archive for ${codename:-this release} in this machine's apt sources ($list, ${parts}*.list, ${parts}*.sources): set VADOK_DEBIAN_MIRROR to the URI of a Debian mirror" >&2
    return 1
  fi
  echo "$uri"
}
# apt_proxy: this machine's apt proxy for http (Acquire::http::Proxy), or nothing.
apt_proxy() {
  local proxy=
  eval "$(apt-config shell proxy Acquire::http::Proxy)"
  [ "$proxy" = DIRECT ] || echo "$proxy"
}
# debian_options: mmdebstrap's options for the machine's proxy, which the root's apt keeps
# (none without one).
debian_options() {
  local proxy
  proxy=$(apt_proxy)
  [ -z "$proxy" ] || echo "--aptopt=Acquire::http::Proxy \"$proxy\";"
}

# debian_root [--tag TAG] [--via COMMAND] NAME SUITE OPTION...: prints the path of a Debian
# root of SUITE made with mmdebstrap OPTION... from the machine's Debian mirror, once: kept in
# VADOK_CACHE_DIR (/var/cache/vadok-test) as NAME-SUITE-KEY (SUITE-KEY for an empty NAME), KEY
# a hash of TAG, the suite, the mirror and the options, so that a root is made again when
# what it is made of changes, and the roots of the same NAME and SUITE with another key are
# removed then. Made under a lock per NAME and SUITE in a folder of its own, renamed once
# whole. --via: mmdebstrap run by COMMAND (tests/boot/with-arm64 for an arm64 root).
debian_root() {
  local tag='' via=()
  while [ $# -gt 0 ]; do
    case $1 in
      --tag) tag=$2; shift 2 ;;
      --via) via=("$2"); shift 2 ;;
      *) break ;;
    esac
  done
  local name=$1 suite=$2
  shift 2
  local cache=${VADOK_CACHE_DIR:-/var/cache/vadok-test} mirror options=("$@") proxy_option key base tmp lock
  mirror=$(debian_mirror) || return 1
  proxy_option=$(debian_options)
  [ -z "$proxy_option" ] || options+=("$proxy_option")
  key=$(echo "${tag:+$tag }$suite $mirror ${options[*]}" | sha256sum | cut -c1-12)
  base=$cache/${name:+$name-}$suite-$key
  tmp=$cache/tmp-${name:+$name-}$key-$$
  mkdir -p "$cache"
  exec {lock}> "$cache/lock-${name:+$name-}$suite"
  flock "$lock"   # another run may be making it right now
  if [ ! -d "$base" ]; then
    rm -rf --one-file-system "${cache:?}/${name:+$name-}$suite-"* "$cache/tmp-${name:+$name-}$key-"*
    mkdir "$tmp"
    echo "making the $suite root $(basename "$base") from $mirror" >&2
    if ! "${via[@]}" mmdebstrap --quiet --mode=root "${options[@]}" "$suite" "$tmp" "$mirror" >&2; then
      rm -rf --one-file-system "$tmp"
      echo "FAILED: mmdebstrap of the $suite root $(basename "$base")" >&2
      exec {lock}>&-
      return 1
    fi
    mv -T "$tmp" "$base"
  fi
  exec {lock}>&-
  echo "$base"
}
