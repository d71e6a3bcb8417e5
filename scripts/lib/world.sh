# shellcheck shell=bash
# The world scripts/sandbox, the end-to-end suite and the benchmarks run the
# program in: private network and mount namespaces in which talvirune.fr is
# 127.0.0.1 and a test CA made for the run is trusted, alone or beside the
# system's roots.
#
# Source it, then call `enter_namespace "$0" "$@"` first thing (it re-runs the
# script inside `unshare --mount --net`, in a user namespace of its own when
# not root, and returns there), then `make_world FOLDER`, then start a service
# at 127.0.0.1:443 (`launch_service` for the fake service, `launch_nginx`
# for nginx) and stop it with `stop_service`.

# An ordinary user gets the namespaces inside a user namespace of its own,
# where it is root, when the system allows that.
unshare_flags=(--mount --net)
if [ "$(id -u)" -ne 0 ]; then
    unshare_flags=(--user --map-root-user "${unshare_flags[@]}")
fi

# Why the namespaces cannot be made here, on standard output; nothing when
# they can.
namespace_obstacle() {
    local tool
    for tool in unshare mount ip openssl jq; do
        if ! command -v "$tool" >/dev/null; then
            echo "$tool is not installed"
            return
        fi
    done
    if ! unshare "${unshare_flags[@]}" true 2>/dev/null; then
        if [ "$(id -u)" -eq 0 ]; then
            echo "unshare --mount --net is refused here"
        else
            echo "unprivileged user namespaces are disabled on this system (unshare --user --map-root-user is refused); run it as root"
        fi
    fi
}

# Re-runs the calling script in fresh mount and network namespaces, as root
# there. Exits 77 (skipped) when that is impossible here.
enter_namespace() {
    if [ -n "${TALVIRUNE_NAMESPACED:-}" ]; then
        return 0
    fi
    local obstacle
    obstacle=$(namespace_obstacle)
    if [ -n "$obstacle" ]; then
        echo "SKIP: $obstacle" >&2
        exit 77
    fi
    TALVIRUNE_NAMESPACED=1 exec unshare "${unshare_flags[@]}" --propagation private -- bash "$@"
}

# Test CA, server certificates, hosts file and trust store under FOLDER,
# mounted over the system's. Sets CERTS to FOLDER/pki.
#   CERTS/server.{pem,key}     talvirune.fr and images.talvirune.test, signed by the test CA
#   CERTS/rogue.{pem,key}      talvirune.fr, signed by a CA nobody trusts
#   CERTS/otherhost.{pem,key}  ailleurs.test only, signed by the test CA
make_world() {
    local folder=$1
    CERTS=$folder/pki
    mkdir -p "$CERTS" "$folder/trust"
    ip link set lo up

    local ca
    for ca in ca rogue-ca; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
            -subj "/CN=Talvirune test $ca" -keyout "$CERTS/$ca.key" -out "$CERTS/$ca.pem" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            2>/dev/null
    done
    issue_certificate "$CERTS" server ca "DNS:talvirune.fr,DNS:images.talvirune.test"
    issue_certificate "$CERTS" rogue rogue-ca "DNS:talvirune.fr"
    issue_certificate "$CERTS" otherhost ca "DNS:ailleurs.test"

    # libcurl reads both the bundle file and the hashed folder: both hold
    # the test CA alone, or with WORLD_SYSTEM_ROOTS=1 (benchmarks) the
    # system's roots too, so that loading them costs what it costs in use.
    if [ "${WORLD_SYSTEM_ROOTS:-0}" = 1 ]; then
        find /etc/ssl/certs -maxdepth 1 -name '*.pem' -exec cp -L {} "$folder/trust/" \;
        cp -L /etc/ssl/certs/ca-certificates.crt "$folder/trust/ca-certificates.crt"
    fi
    cp "$CERTS/ca.pem" "$folder/trust/talvirune-test-ca.pem"
    cat "$CERTS/ca.pem" >>"$folder/trust/ca-certificates.crt"
    openssl rehash "$folder/trust" 2>/dev/null
    mount --bind "$folder/trust" /etc/ssl/certs

    printf '127.0.0.1\tlocalhost talvirune.fr images.talvirune.test ailleurs.test\n::1\tlocalhost\n' \
        >"$folder/hosts"
    mount --bind "$folder/hosts" /etc/hosts

    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
}

# issue_certificate FOLDER NAME CA SUBJECT_ALT_NAMES: FOLDER/NAME.{pem,key},
# signed by FOLDER/CA.{pem,key}.
issue_certificate() {
    local folder=$1 name=$2 ca=$3 names=$4
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=${names#DNS:}" \
        -keyout "$folder/$name.key" -out "$folder/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" \
        >"$folder/$name.ext"
    openssl x509 -req -in "$folder/$name.csr" -CA "$folder/$ca.pem" -CAkey "$folder/$ca.key" \
        -CAcreateserial -days 2 -extfile "$folder/$name.ext" -out "$folder/$name.pem" 2>/dev/null
}

# One service at a time listens at talvirune.fr; its pid is in service_pid.

# launch_service FAKE_SERVICE READY_FILE [OPTIONS...]: starts the fake service
# in the background and waits until it listens. Fails when it does not start.
launch_service() {
    local program=$1 ready=$2
    shift 2
    rm -f "$ready"
    "$program" --ready "$ready" "$@" &
    service_pid=$!
    wait_for_file "$ready"
}

# launch_nginx FOLDER LOG_FORMAT <<<SERVER: starts nginx in the background for
# talvirune.fr, with the server certificate of make_world, and waits until it
# listens. Its configuration, logs (access.log in LOG_FORMAT) and temporary
# files are in FOLDER; SERVER, on standard input, is the rest of its server
# block, the listen line included. Fails when it does not start, saying why
# in FOLDER/error.log.
launch_nginx() {
    local folder=$1 log_format=$2 server
    server=$(cat)
    mkdir -p "$folder"
    cat >"$folder/nginx.conf" <<CONF
# The folder is private to root.
user root;
worker_processes 1;
error_log $folder/error.log;
pid $folder/nginx.pid;
events { worker_connections 64; }
http {
    log_format main '$log_format';
    access_log $folder/access.log main;
    client_body_temp_path $folder/body;
    proxy_temp_path $folder/proxy;
    fastcgi_temp_path $folder/fastcgi;
    uwsgi_temp_path $folder/uwsgi;
    scgi_temp_path $folder/scgi;
    default_type application/json;
    server {
        server_name talvirune.fr;
        ssl_certificate $CERTS/server.pem;
        ssl_certificate_key $CERTS/server.key;
        client_max_body_size 0;
$server
    }
}
CONF
    rm -f "$folder/nginx.pid"
    # What it says before it opens error.log (a fault in SERVER) goes there too.
    nginx -c "$folder/nginx.conf" -g 'daemon off;' </dev/null 2>>"$folder/error.log" &
    service_pid=$!
    # The pid file is written once nginx listens.
    wait_for_file "$folder/nginx.pid"
}

# wait_for_file FILE: waits until the service writes FILE (4 s at the most).
# Fails when the service ends first or the time is up.
wait_for_file() {
    local try
    for try in $(seq 200); do
        : "$try"
        if [ -s "$1" ]; then
            return 0
        fi
        kill -0 "$service_pid" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

stop_service() {
    if [ -n "${service_pid:-}" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=
    fi
}
