# Container tour: nginx in a container of the Debian image scripts/nginx-image
# builds, the plugin in docker mode driving it through `docker` (podman behind
# the front in scripts/docker-front). A site is created in the container's
# bind-mounted conf.d, fetched over loopback, disabled, enabled and deleted.
# Sourced by scripts/demo (see the helpers there); leaves the demo site alone.
#
# Runs when the image is already built (`make test` builds it; so does
# scripts/nginx-image, about two minutes on a fresh machine, then cached), or
# builds it first with TARV_DEMO_CONTAINER=1. Skipped, and says why, where
# the image cannot be had.
echo
echo "=== Container mode: nginx in a real container ==="

ctr_front="$(dirname "$0")/docker-front"
ctr_name=
ctr_cleanup() {
  if [ -n "$ctr_name" ]; then "$ctr_front/docker" rm -f -t 0 "$ctr_name" >/dev/null 2>&1; fi
  ctr_name=
}

ctr_tour() {
  local image
  if ! command -v podman >/dev/null 2>&1; then
    echo "   (skipped: podman is not installed; scripts/install-deps installs it)"
    return 0
  fi
  image=$("$(dirname "$0")/nginx-image" --name)
  if ! "$ctr_front/docker" image exists "$image" 2>/dev/null; then
    if [ "${TARV_DEMO_CONTAINER:-}" != 1 ]; then
      echo "   (skipped: the image $image is not built yet; run scripts/nginx-image once, about two"
      echo "    minutes, or TARV_DEMO_CONTAINER=1 make demo to build it now)"
      return 0
    fi
    echo "   building $image (once; about two minutes on a fresh machine)"
    local rc=0
    "$(dirname "$0")/nginx-image" >/dev/null || rc=$?
    if [ "$rc" -eq 77 ]; then
      echo "   (skipped: this machine cannot build the image, see above)"
      return 0
    fi
    [ "$rc" -eq 0 ] || return 1
  fi

  local dir="$work/container" ctl port
  mkdir -p "$dir/conf.d" "$dir/www/ctr.test" "$dir/state"
  chmod -R a+rX "$dir/conf.d" "$dir/www"
  printf 'Hello from ctr.test, served by nginx inside container %s.\n' "tarv-demo-$$" >"$dir/www/ctr.test/index.html"
  chmod a+r "$dir/www/ctr.test/index.html"
  ctl=$(pick_port) && port=$(pick_port) && [ "$ctl" != "$port" ] || { echo "   no free loopback port"; return 1; }
  printf 'server { listen 127.0.0.1:%s; location / { return 204; } }\n' "$ctl" >"$dir/control.conf"

  ctr_name="tarv-demo-$$"
  trap 'ctr_cleanup; cleanup' EXIT
  echo "   docker run -d --name $ctr_name --network host -v $dir/conf.d:/etc/nginx/conf.d -v $dir/www:$dir/www:ro $image"
  if ! "$ctr_front/docker" run -d --name "$ctr_name" --network host \
    -v "$dir/conf.d:/etc/nginx/conf.d" -v "$dir/www:$dir/www:ro" \
    -v "$dir/control.conf:/etc/nginx/sites-enabled/tarv-control:ro" "$image" >/dev/null; then
    echo "   the container did not start"
    return 1
  fi
  local up=0
  for _ in $(seq 100); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$ctl/"; then up=1; break; fi
    sleep 0.1
  done
  [ "$up" -eq 1 ] || { echo "   the container's nginx did not come up"; return 1; }
  echo "   container $ctr_name running; its nginx reads $dir/conf.d as /etc/nginx/conf.d"

  # The plugin in docker mode, with the front first on its PATH.
  (
    export PATH="$ctr_front:$PATH" TARV_STATE_DIR="$dir/state"
    export TARV_NGINX_MODE=docker TARV_DOCKER_CONTAINER="$ctr_name" TARV_HOST_CONF_DIR="$dir/conf.d"
    unset TARV_NGINX_TEST_CMD TARV_NGINX_RELOAD_CMD TARV_NGINX_DUMP_CMD
    ok=0
    ctr_get() {
      local want=$1 out=
      for _ in $(seq 50); do
        out=$(curl -s -i --max-time 2 -H "Host: ctr.test" "http://127.0.0.1:$port/" 2>&1)
        if printf '%s' "$out" | grep -q "$want"; then
          echo "   GET http://127.0.0.1:$port/ (Host: ctr.test):"
          printf '%s\n' "$out" | sed -n '1p;$p' | sed 's/^/     /'
          return 0
        fi
        sleep 0.1
      done
      echo "   GET http://127.0.0.1:$port/ did not show \"$want\""
      return 1
    }
    ask site.create "{\"domain\":\"ctr.test\",\"root\":\"$dir/www/ctr.test\",\"port\":$port}" &&
      has nginx_mode '"docker"' && has applied true || ok=1
    ctr_get "Hello from ctr.test" || ok=1
    ask site.status '{"domain":"ctr.test"}' && has loaded true && has site_dir_state '"present"' || ok=1
    ask site.disable '{"domain":"ctr.test"}' && has applied true || ok=1
    off=0
    for _ in $(seq 50); do
      if port_free "$port"; then off=1; break; fi
      sleep 0.1
    done
    if [ "$off" -eq 1 ]; then
      echo "   GET http://127.0.0.1:$port/: connection refused — the container's nginx no longer serves it"
    else
      echo "   port $port still answers after the disable"
      ok=1
    fi
    ask site.enable '{"domain":"ctr.test"}' && has applied true || ok=1
    ctr_get "Hello from ctr.test" || ok=1
    ask site.delete '{"domain":"ctr.test"}' && has applied true || ok=1
    [ -e "$dir/conf.d/tarv-site-ctr.test.conf" ] && { echo "   the vhost is still in conf.d"; ok=1; }
    exit "$ok"
  ) || return 1
  ctr_cleanup
  echo "   container removed"
}

ctr_started=$(date +%s)
if ctr_tour; then
  echo "   container tour done in $(($(date +%s) - ctr_started)) s"
else
  echo "   container tour FAILED"
  failed=1
fi
ctr_cleanup
