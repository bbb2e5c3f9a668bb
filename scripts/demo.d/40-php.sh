# PHP-FPM and clone tour (sourced by scripts/demo): a private FPM pool,
# site.setPHP with its socket, a page only PHP can compute; site.clone of the
# demo site with copy_root inside the state directory, the clone served with
# the same features, then deleted; site.unsetPHP leaves the demo site as it was.
echo
echo "=== PHP-FPM: a private pool, site.setPHP, site.getPHP, site.unsetPHP ==="

fpm_bin=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
fpm_dir="$work/php-fpm"
fpm_sock="$fpm_dir/php8.2-fpm.sock"
fpm_pid=
stop_fpm() {
  if [ -n "$fpm_pid" ] && kill -0 "$fpm_pid" 2>/dev/null; then
    kill -TERM "$fpm_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$fpm_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$fpm_pid" 2>/dev/null
    wait "$fpm_pid" 2>/dev/null
  fi
  fpm_pid=
}
# The pool goes with the demo, however it ends.
trap 'stop_fpm; cleanup' EXIT

# GET http://127.0.0.1:$site_port$path with a Host header until the body holds
# the text; prints the status line and the body.
fetch_at() {
  local host=$1 path=$2 want=$3 out=
  for _ in $(seq 50); do
    out=$(curl -s -i --max-time 2 -H "Host: $host" "http://127.0.0.1:$site_port$path" 2>&1)
    if printf '%s' "$out" | grep -q -- "$want"; then
      echo "   GET http://127.0.0.1:$site_port$path (Host: $host):"
      printf '%s\n' "$out" | sed -n '1p;$p' | sed 's/^/     /'
      return 0
    fi
    sleep 0.1
  done
  echo "   GET http://127.0.0.1:$site_port$path (Host: $host) did not show \"$want\":"
  printf '%s\n' "$out" | sed 's/^/     /'
  return 1
}

php_tour() {
  if [ ! -x "$fpm_bin" ]; then
    echo "   php-fpm8.2 is not installed (scripts/install-deps)"
    failed=1
    return
  fi
  mkdir -p "$fpm_dir"
  chmod 0755 "$fpm_dir"
  {
    cat <<CONF
[global]
pid = $fpm_dir/fpm.pid
error_log = $fpm_dir/fpm.log
daemonize = no

[demo]
listen = $fpm_sock
listen.mode = 0666
pm = static
pm.max_children = 2
CONF
    [ "$(id -u)" -eq 0 ] && printf 'user = root\ngroup = root\n'
  } >"$fpm_dir/fpm.conf"
  local fpm_args=(-n -F -y "$fpm_dir/fpm.conf")
  [ "$(id -u)" -eq 0 ] && fpm_args+=(-R)
  "$fpm_bin" "${fpm_args[@]}" >"$fpm_dir/stdout.log" 2>&1 &
  fpm_pid=$!
  for _ in $(seq 100); do
    [ -S "$fpm_sock" ] && break
    kill -0 "$fpm_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "$fpm_sock" ]; then
    echo "   the private PHP-FPM pool did not start:"
    cat "$fpm_dir/stdout.log" "$fpm_dir/fpm.log" 2>/dev/null | sed 's/^/     /'
    failed=1
    return
  fi
  echo "private PHP-FPM pool running (pid $fpm_pid), socket $fpm_sock"
  export TARV_SITE_PHP_SOCKET_DIRS="$fpm_dir"

  ask site.getPHP '{"domain":"demo.test"}' && { has php_enabled false || failed=1; }
  ask site.setPHP "{\"domain\":\"demo.test\",\"socket\":\"$fpm_sock\"}" &&
    { has php_socket_verified true && has php_socket_source '"param"' && has applied true || failed=1; }
  cat >"$root/sum.php" <<'PHP'
<?php
$n = range(1, 100);
echo "PHP ", PHP_VERSION, " computed 1+2+...+100 = ", array_sum($n), "\n";
PHP
  chmod 0644 "$root/sum.php"
  fetch_at demo.test /sum.php "computed 1+2+...+100 = 5050" || failed=1
  fetch_at demo.test / "This is hello.html" || failed=1

  clone_tour

  ask site.unsetPHP '{"domain":"demo.test"}' && { has php_enabled false && has changed true || failed=1; }
  fetch_at demo.test /sum.php "array_sum" && echo "   (no longer executed: nginx serves the file itself)" || failed=1
  rm -f "$root/sum.php"
  fetch_at demo.test / "This is hello.html" || failed=1
}

clone_tour() {
  echo
  echo "=== site.clone of demo.test with copy_root ==="
  local state_root="$TARV_STATE_DIR/www/demo.test" clone_root="$TARV_STATE_DIR/www/clone.test" out
  # The rule first: only a root inside the state directory is copied.
  echo
  echo "→ site.clone with copy_root while demo.test's root $root lies outside TARV_STATE_DIR (refused)"
  if out=$("$site" call --plugin "$plugin" site.clone \
    "{\"source_domain\":\"demo.test\",\"new_domain\":\"clone.test\",\"root\":\"$clone_root\",\"copy_root\":true}" 2>&1); then
    echo "$out"
    echo "   expected a refusal"
    failed=1
  else
    printf '%s\n' "$out" | sed 's/^/   /'
  fi

  # The demo site's files move into the state directory; re-creating the
  # site with the new root keeps every feature.
  mkdir -p "$TARV_STATE_DIR/www"
  cp -a "$root" "$state_root"
  cat >"$state_root/index.php" <<'PHP'
<?php
echo "front controller saw ", $_SERVER['REQUEST_URI'], " on ", $_SERVER['SERVER_NAME'], "\n";
PHP
  chmod -R a+rX "$TARV_STATE_DIR/www"
  ask site.create "{\"domain\":\"demo.test\",\"root\":\"$state_root\",\"port\":$site_port}" &&
    { has php_enabled true || failed=1; }
  ask site.setRewrite '{"domain":"demo.test","template":"wordpress"}' && { has php_enabled true || failed=1; }
  fetch_at demo.test /blog/hello-world "front controller saw /blog/hello-world on demo.test" || failed=1

  ask site.clone "{\"source_domain\":\"demo.test\",\"new_domain\":\"clone.test\",\"root\":\"$clone_root\",\"copy_root\":true}" &&
    { has root_copied true && has copied_files 4 && has rewrite_copied true && has index_copied true &&
      has applied true || failed=1; }
  echo "   the clone's root: $(cd "$clone_root" && ls | tr '\n' ' ')"
  fetch_at clone.test / "This is hello.html" || failed=1
  fetch_at clone.test /sum.php "computed 1+2+...+100 = 5050" || failed=1
  fetch_at clone.test /blog/hello-world "front controller saw /blog/hello-world on clone.test" || failed=1
  ask site.getPHP '{"domain":"clone.test"}' && { has php_enabled true || failed=1; }

  ask site.delete '{"domain":"clone.test"}' && { has deleted true || failed=1; }
  ask site.setRewrite '{"domain":"demo.test","template":"none"}'
  ask site.create "{\"domain\":\"demo.test\",\"root\":\"$root\",\"port\":$site_port}"
  rm -rf "$state_root" "$clone_root"
}

php_tour
stop_fpm
unset TARV_SITE_PHP_SOCKET_DIRS
