# shellcheck shell=bash
# Tour: HTTPS for the demo site with a self-signed certificate made here, the
# plain-HTTP redirect, a hand-written rule, and back to plain HTTP.
echo
echo "=== site.bindSSL, site.rewrite.set, site.rewrite.remove, site.unbindSSL ==="
tls_dir="$work/tls"
tls_cert="$tls_dir/demo.test.crt"
tls_key="$tls_dir/demo.test.key"
mkdir -p "$tls_dir"
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=demo.test" -addext "subjectAltName=DNS:demo.test" \
  -keyout "$tls_key" -out "$tls_cert" >"$tls_dir/openssl.log" 2>&1; then
  echo "   self-signed certificate for demo.test: $tls_cert"
  openssl x509 -noout -subject -fingerprint -sha256 -in "$tls_cert" | sed 's/^/     /'
else
  echo "   openssl could not make the demo certificate:"
  sed 's/^/     /' "$tls_dir/openssl.log"
  failed=1
fi
tls_port=
for _ in 1 2 3 4 5; do
  tls_port=$(pick_port) || break
  [ "$tls_port" != "$site_port" ] && [ "$tls_port" != "$ctl_port" ] && break
done

# HTTPS GET of a path on the TLS port, trusting only the demo certificate,
# until the answer holds the text; prints the status line, the check of the
# certificate and the last line.
fetch_tls() {
  local path=$1 want=$2 out=
  for _ in $(seq 50); do
    out=$(curl -s -i --max-time 2 --cacert "$tls_cert" --resolve "demo.test:$tls_port:127.0.0.1" \
      -w '(certificate verified against the demo certificate: %{ssl_verify_result} = ok)' \
      "https://demo.test:$tls_port$path" 2>&1)
    if printf '%s' "$out" | grep -q "$want"; then
      echo "   GET https://demo.test:$tls_port$path (--cacert $tls_cert):"
      printf '%s\n' "$out" | tr -d '\r' | awk 'NR == 1 { print } { a = b; b = $0 } END { print a; print b }' | sed 's/^/     /'
      return 0
    fi
    sleep 0.1
  done
  echo "   GET https://demo.test:$tls_port$path did not show \"$want\":"
  printf '%s\n' "$out" | sed 's/^/     /'
  return 1
}

ask site.bindSSL "{\"domain\":\"demo.test\",\"cert_path\":\"$tls_cert\",\"key_path\":\"$tls_key\",\"tls_port\":$tls_port}" &&
  { has ssl_bound true && has tls_port "$tls_port" && has applied true || { echo "   expected the binding on $tls_port"; failed=1; }; }
fetch_tls / "This is hello.html" || failed=1
# Plain HTTP now answers with a redirect to HTTPS on the TLS port.
moved=
for _ in $(seq 50); do
  moved=$(curl -s -i --max-time 2 -H "Host: demo.test" "http://127.0.0.1:$site_port/hello.html?from=http" 2>&1)
  printf '%s' "$moved" | grep -q "^HTTP/1.1 301" && break
  sleep 0.1
done
echo "   GET http://127.0.0.1:$site_port/hello.html?from=http (Host: demo.test):"
printf '%s\n' "$moved" | grep -E '^(HTTP/|Location:)' | tr -d '\r' | sed 's/^/     /'
printf '%s' "$moved" | tr -d '\r' | grep -qx "Location: https://demo.test:$tls_port/hello.html?from=http" ||
  { echo "   expected a 301 to https://demo.test:$tls_port/hello.html?from=http"; failed=1; }

# A hand-written rule: /old-page is gone for good.
ask site.rewrite.set '{"domain":"demo.test","text":"location = /old-page {\n    return 410;\n}"}' &&
  { has lines 3 && has applied true || failed=1; }
fetch_tls /old-page "410 Gone" || failed=1
fetch_tls / "This is hello.html" || failed=1
ask site.rewrite.remove '{"domain":"demo.test"}' && { has removed true || failed=1; }
fetch_tls /old-page "404 Not Found" || failed=1

# Back to plain HTTP on the site's port; the TLS port no longer answers.
ask site.unbindSSL '{"domain":"demo.test"}' && { has ssl_bound false && has applied true || failed=1; }
fetch "This is hello.html" || failed=1
closed=0
for _ in $(seq 50); do
  if port_free "$tls_port"; then closed=1; break; fi
  sleep 0.1
done
if [ "$closed" -eq 1 ]; then
  echo "   https://demo.test:$tls_port/: connection refused — TLS unbound"
else
  echo "   port $tls_port still answers after the unbind"
  failed=1
fi
