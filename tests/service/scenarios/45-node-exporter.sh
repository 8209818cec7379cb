# shellcheck shell=bash
# The counters through Debian's node exporter: prometheus-node-exporter from the release's own
# archive, whose textfile collector reads /var/lib/prometheus/node-exporter as user
# prometheus, sees vadok_heartbeats_total rise; with vadok stopped the file stays and the link
# does not dangle. The container shares this machine's network, and so does any other run's
# (the other release's, side by side): the exporter listens on a port free on this machine,
# set through ARGS in its /etc/default file, put there before the package so that its first
# start already uses it (kept as the administrator's, --force-confold). The package's link
# to the counters comes with the exporter, and the removal scenario scrapes it once more.
# Set by the runner or its library (lib.sh):
: "${work:?}"
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 10000))
  # Nothing answers a connection there.
  if ! (exec 3<> "/dev/tcp/127.0.0.1/$candidate") 2> /dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no free port for the node exporter"
metrics_url=http://127.0.0.1:$port/metrics
# metrics_value NAME: the sample's value in the exporter's answer now, or nothing.
metrics_value() {
  curl -sf --max-time 5 "$metrics_url" | awk -v n="$1" '$1 == n { print $2; exit }'
}

echo "ARGS=\"--web.listen-address=127.0.0.1:$port\"" | c tee /etc/default/prometheus-node-exporter > /dev/null
c env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o Dpkg::Options::=--force-confold \
  prometheus-node-exporter \
  > "$work/node-exporter-install.log" 2>&1 ||
  { tail -20 "$work/node-exporter-install.log"; fail "apt-get install prometheus-node-exporter"; }
# The exporter came after vadok: the trigger on its textfile folder made the link.
[ "$(c readlink /var/lib/prometheus/node-exporter/vadok.prom)" = /run/vadok/vadok.prom ] ||
  fail "installing the node exporter after vadok made no link to the counters"
echo "$port" > "$work/node-exporter-port"
c systemctl restart prometheus-node-exporter
wait_until 30 "the node exporter answers" curl -sf --max-time 5 -o /dev/null "$metrics_url"
[ "$(c stat -c '%a' /run/vadok)" = 755 ] || fail "/run/vadok is $(c stat -c '%a' /run/vadok)"
[ "$(c stat -c '%U %a' /run/vadok/vadok.prom)" = "vadok 644" ] ||
  fail "vadok.prom is $(c stat -c '%U %a' /run/vadok/vadok.prom)"

# Written at most every 10 s: the count moves within two periods.
has_heartbeats() { [ -n "$(metrics_value vadok_heartbeats_total)" ]; }
wait_until 60 "vadok_heartbeats_total in the exporter's /metrics" has_heartbeats
first=$(metrics_value vadok_heartbeats_total)
rose() { [ "$(metrics_value vadok_heartbeats_total)" -gt "$first" ]; }
wait_until 60 "vadok_heartbeats_total rises past $first" rose
[ "$(metrics_value node_textfile_scrape_error)" = 0 ] || fail "the textfile collector reports a scrape error"
echo "node exporter on 127.0.0.1:$port: vadok_heartbeats_total $first, then $(metrics_value vadok_heartbeats_total); no scrape error"

# Stopped, the folder and the last file stay: the link does not dangle.
c systemctl stop vadok
last=$(metrics_value vadok_heartbeats_total)
[ -n "$last" ] || fail "vadok_heartbeats_total gone from /metrics once vadok stopped"
[ "$(metrics_value node_textfile_scrape_error)" = 0 ] || fail "a scrape error once vadok stopped"
c systemctl start vadok
echo "vadok stopped: /metrics still holds vadok_heartbeats_total $last, no scrape error"
