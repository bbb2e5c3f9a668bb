# Traffic report. nginx writes the demo's access log into the plugin's data
# directory ($TARV_STATE_DIR/access.log, see nginx.conf above), where a
# requested log_path may lie. A handful of requests (200s, a 404, nginx's 301
# for a directory without its trailing slash, query strings, a second client
# address when 127.0.0.2 can be bound), then site.traffic over exactly those
# lines, compared with awk's own count of the same lines.
echo
echo "=== site.traffic: what the demo site served ==="
log="$TARV_STATE_DIR/access.log"
mkdir -p "$root/docs" && printf 'Docs.\n' > "$root/docs/index.html" && chmod -R a+rX "$root/docs"
before=$( [ -f "$log" ] && wc -l < "$log" || echo 0)
made=0
get() {  # source address ("" for the default), target, expected status
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 ${1:+--interface "$1"} -H "Host: demo.test" \
    "http://127.0.0.1:$site_port$2")
  [ "$code" = 000 ] && return 1
  made=$((made + 1))
  echo "   GET $2${1:+ from $1} → $code"
  [ "$code" = "$3" ] || { echo "   expected $3"; failed=1; }
}
get "" / 200
get "" /hello.html 200
get "" "/hello.html?lang=en" 200
get "" /missing.html 404
get "" /docs 301
get "" /docs/ 200
get "" "/docs/?page=2" 200
if get 127.0.0.2 /hello.html 200; then
  get 127.0.0.2 "/nothing?x=1" 404
else
  echo "   (127.0.0.2 cannot be bound here: one client address only)"
fi
# nginx logs a request after answering it.
for _ in $(seq 50); do [ "$(wc -l < "$log")" -ge $((before + made)) ] && break; sleep 0.1; done

ask site.traffic "{\"domain\":\"demo.test\",\"log_path\":\"$log\",\"lines\":$made}" && {
  flat=$(printf '%s' "$answer" | tr -d ' \n')
  mine=$(tail -n "$made" "$log")
  # awk's count of the same lines: $1 address, $7 target, $9 status, $10 body size.
  bytes=$(printf '%s\n' "$mine" | awk '$10 != "-" { s += $10 } END { print s + 0 }')
  ips=$(printf '%s\n' "$mine" | awk '{ print $1 }' | sort -u | wc -l)
  status=$(printf '%s\n' "$mine" | awk '{ print substr($9, 1, 1) "xx" }' | LC_ALL=C sort | uniq -c |
    awk '{ printf "%s{\"class\":\"%s\",\"count\":%d}", (NR > 1 ? "," : ""), $2, $1 }')
  ranked() {  # field -> the top-10 list as the report orders it
    LC_ALL=C sort | uniq -c | awk '{ print $1, $2 }' | LC_ALL=C sort -k1,1nr -k2,2 | head -n 10 |
      awk -v k="$1" '{ printf "%s{\"%s\":\"%s\",\"count\":%d}", (NR > 1 ? "," : ""), k, $2, $1 }'
  }
  paths=$(printf '%s\n' "$mine" | awk '{ sub(/\?.*/, "", $7); print $7 }' | ranked path)
  top_ips=$(printf '%s\n' "$mine" | awk '{ print $1 }' | ranked ip)
  echo "   awk over the same $made lines: $bytes bytes, $ips address(es), status [$status]"
  ok=1
  for want in "\"available\":true" "\"total_requests\":$made" "\"skipped\":0" "\"bytes_sent\":$bytes" \
    "\"unique_ips\":$ips" "\"status\":[$status]" "\"top_paths\":[$paths]" "\"top_ips\":[$top_ips]"; do
    case "$flat" in
      *"$want"*) ;;
      *) echo "   the report differs from awk: no $want"; ok=0 ;;
    esac
  done
  if [ "$ok" -eq 1 ]; then
    echo "✓ site.traffic counted exactly the $made requests made, as awk counts them."
  else
    failed=1
  fi
}

# A log_path outside /var/log and the data directory is refused.
echo
echo "→ site.traffic {\"domain\":\"demo.test\",\"log_path\":\"/etc/passwd\"}"
if out=$("$site" call --plugin "$plugin" site.traffic '{"domain":"demo.test","log_path":"/etc/passwd"}' 2>&1); then
  echo "$out"
  echo "   expected a refusal"
  failed=1
else
  echo "$out"
fi
rm -rf "$root/docs"
