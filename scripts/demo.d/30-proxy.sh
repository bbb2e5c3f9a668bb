# Feature tour: a reverse proxy to a loopback application, an exact-path
# redirect and password protection on the demo site, then all three taken off
# again. Sourced by scripts/demo (see the helpers there).
echo
echo "=== site.setProxy, site.setRedirect, site.setPassword ==="

proxy_vhost_before=$(cat "$confd/tarv-site-demo.test.conf")
proxy_up_pid=
proxy_stop_upstream() {
  if [ -n "$proxy_up_pid" ] && kill -0 "$proxy_up_pid" 2>/dev/null; then
    kill -TERM "$proxy_up_pid" 2>/dev/null
    wait "$proxy_up_pid" 2>/dev/null
  fi
  proxy_up_pid=
}
trap 'proxy_stop_upstream; cleanup' EXIT

# GET a path of the demo site until the answer holds the text; shows the
# status line, the Location header if any and the body's last line.
proxy_get() {
  local path=$1 want=$2 out=
  shift 2
  for _ in $(seq 50); do
    out=$(curl -s -i --max-time 2 -H "Host: demo.test" "$@" "http://127.0.0.1:$site_port$path" 2>&1 | tr -d '\r')
    if printf '%s' "$out" | grep -q "$want"; then
      echo "   GET http://127.0.0.1:$site_port$path (Host: demo.test${*:+, $*}):"
      printf '%s\n' "$out" | sed -n '1p;/^Location:/p;$p' | sed 's/^/     /'
      return 0
    fi
    sleep 0.1
  done
  echo "   GET http://127.0.0.1:$site_port$path did not show \"$want\":"
  printf '%s\n' "$out" | sed 's/^/     /'
  return 1
}

# A small HTTP application on a free loopback port: tarv-site's own.
proxy_up_port=$(pick_port) || { echo "   no free loopback port for the upstream"; failed=1; }
if [ -n "$proxy_up_port" ]; then
  "$site" upstream --port "$proxy_up_port" --body "Hello from the application behind the proxy (127.0.0.1:$proxy_up_port)." \
    >"$work/upstream.log" 2>&1 &
  proxy_up_pid=$!
  proxy_up=0
  for _ in $(seq 50); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$proxy_up_port/"; then proxy_up=1; break; fi
    sleep 0.1
  done
  if [ "$proxy_up" -eq 1 ]; then
    echo "upstream application running (pid $proxy_up_pid) on 127.0.0.1:$proxy_up_port"
  else
    echo "   the upstream did not start:"; cat "$work/upstream.log"; failed=1
  fi

  ask site.setProxy "{\"domain\":\"demo.test\",\"upstream\":\"http://127.0.0.1:$proxy_up_port\",\"ws\":true}" &&
    { has proxy true && has applied true || failed=1; }
  proxy_get / "Hello from the application behind the proxy" || failed=1
fi

ask site.setRedirect '{"domain":"demo.test","from_path":"/old-page","to_url":"https://example.com/new-page","code":301}' &&
  { has redirects 1 && has applied true || failed=1; }
proxy_get /old-page "^Location: https://example.com/new-page" || failed=1

ask site.setPassword '{"domain":"demo.test","username":"demo","password":"demo-password"}' &&
  { has enabled true && has applied true || failed=1; }
proxy_get / "^HTTP/1.1 401" || failed=1
proxy_get / "^HTTP/1.1 401" -u demo:wrong-password || failed=1
proxy_get / "^HTTP/1.1 200" -u demo:demo-password || failed=1

# All three off again: the site as it was before this tour.
ask site.clearPassword '{"domain":"demo.test"}' && { has enabled false && has changed true || failed=1; }
ask site.unsetRedirect '{"domain":"demo.test","from_path":"/old-page"}' && { has removed true || failed=1; }
ask site.unsetProxy '{"domain":"demo.test"}' && { has proxy false && has applied true || failed=1; }
proxy_stop_upstream
fetch "This is hello.html" || failed=1
if [ "$(cat "$confd/tarv-site-demo.test.conf")" = "$proxy_vhost_before" ] &&
  [ ! -e "$confd/tarv-site-demo.test.htpasswd" ]; then
  echo "   the vhost is byte for byte as before the tour; no password file is left"
else
  echo "   the vhost differs from before the tour, or a password file is left"
  failed=1
fi
