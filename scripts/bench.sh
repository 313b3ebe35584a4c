#!/usr/bin/env bash
# The HTTP check's load benchmark, on loopback, every run bounded in time and
# count:
#  1. SQLite (100,000 users, index on the login), alternating at concurrency 1,
#     8 and 64: the agent with its full output (dialog shown offscreen, debug
#     output to a file), the agent with debug output off, a Python
#     standard-library peer doing the same check (bench/peer.py), and a bare
#     reference that only accepts and answers (bench/refserver). Throughput,
#     latency, errors, and the CPU time the server process spent per check.
#  2. TLS: the same two agents and a Python peer over TLS (ECDSA P-256),
#     full handshakes and resumed sessions, TLS 1.2 and 1.3, driven by
#     openssl s_time at concurrency 8; CPU per check against the peer's.
#  3. PostgreSQL (a cluster the bench makes): the agent with sql/pool=0 and
#     sql/pool=4, directly and with 1 ms added to each round trip to the
#     database (bench/delayproxy holds every chunk 0.5 ms each way).
#  4. Every driver: PostgreSQL, MariaDB and Firebird through their own Qt
#     drivers, ODBC to PostgreSQL and to MariaDB, each with sql/pool=0 and
#     sql/pool=4 at concurrency 8 (servers made by tests/support/dbserver.sh).
#  5. Stored passwords: bcrypt at cost 10 verified by the agent against the
#     rate of Python's bcrypt module on one thread, a request that needs no
#     database meanwhile, and an unknown name's time against a wrong password's;
#     per format at the applications' default costs (phpass, Django's and
#     Werkzeug's PBKDF2, ASP.NET Identity) against their Python verifiers.
#  6. Sign-in behind nginx: the same page with no authentication, with
#     auth_request to the agent's sign-in listener (its cache on), and with
#     nginx's own auth_basic on bcrypt.
#  7. The agent's memory after 10,000 and 200,000 checks, and its start-up.
#  8. Failover (BENCH_ONLY=failover): the longest time without a found answer
#     when the first of two servers in sql/host dies or hangs.
# Prints the tables, writes them to bench-results.txt and draws docs/bench.png.
set -euo pipefail
build=${1:-build-rel}
seconds=${BENCH_SECONDS:-5}
# This machine's speed varies from run to run by a third: every SQLite figure
# is the median of this many alternating rounds.
rounds=${BENCH_ROUNDS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build"
work="$bin/bench-run"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
tick=$(getconf CLK_TCK)
users=100000

# A port below the system's ephemeral range (so no client connection holds
# it), not listened on, and not handed out before in this run.
handed_out=" "
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        case $handed_out in *" $p "*) continue ;; esac
        ss -Htan "sport = :$p" | grep -q . && continue
        handed_out+="$p "
        echo "$p"
        return
    done
}

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${pg_ctl:-}" ] && run_pg "$pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
    for kind in mariadb firebird; do
        [ -d "$work/$kind" ] && bash "$root/tests/support/dbserver.sh" "$kind" "$work/$kind" stop >/dev/null 2>&1 || true
    done
}
trap cleanup EXIT

echo "Creating users.db ($users users, index on the login) ..."
sqlite3 users.db <<SQL
CREATE TABLE users(id INTEGER PRIMARY KEY, login TEXT NOT NULL, password TEXT NOT NULL);
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < $users)
INSERT INTO users(id, login, password) SELECT 10000 + k, 'user' || k, 'pass' || k FROM n;
CREATE INDEX users_login ON users(login);
SQL

closed_port=$(free_port)
# agent_ini DIR DRIVER-LINES: an agent's working directory and its INI; prints its HTTP port.
# A third argument replaces the check statement.
agent_ini() {
    local dir=$1 http apib query=${3:-select id from users where login=:s1 and password=:s2}
    http=$(free_port); apib=$(free_port)
    mkdir -p "$dir"
    cat > "$dir/tovr_merk.ini" <<INI
[sql]
$2
query="$query"
ret_param=id
[server]
port=$apib
[http]
port=$http
[test]
query1=select count(*) from users
[app]
key2=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
config_host=127.0.0.1:$closed_port
INI
    echo "$http"
}
# start_agent DIR PORT [ENV...]: starts the agent in DIR, its debug output to
# DIR/debug.txt, and waits until it listens on PORT; its process id in agent_pid.
start_agent() {
    local dir=$1 port=$2; shift 2
    (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "$@" "$bin/tovr_merk_agent" >/dev/null 2>debug.txt) &
    agent_pid=$!
    pids+=($agent_pid)
    "$bin/bench/loadgen" --probe "$port" --duration 10 >/dev/null
    if ! ss -Hltnp "sport = :$port" | grep -q "pid=$agent_pid,"; then
        echo "bench: the agent in $dir does not listen on port $port; its output:" >&2
        cat "$dir/debug.txt" >&2
        exit 1
    fi
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# measure PID PORT CONCURRENCY [USERS]: one loadgen run; prints its line with cpu_us= added.
measure() {
    local before after line
    before=$(cpu_ticks "$1")
    line=$("$bin/bench/loadgen" --port "$2" --concurrency "$3" --duration "$seconds" --users "${4:-$users}" --expect exist || true)
    after=$(cpu_ticks "$1")
    awk -v l="$line" -v t="$tick" -v d=$((after - before)) -v n="$(field requests "$line")" \
        'BEGIN { printf "%s cpu_us=%.0f\n", l, (n > 0 ? d * 1e6 / t / n : 0) }'
}

results=bench-results.txt
: > "$results"
say() { echo "$@" | tee -a "$results"; }

# ---- Sign-in behind nginx ----------------------------------------------------
# One nginx, three sites in front of the same page (a site of the same nginx,
# as an application behind it would be), each request on a connection of its
# own from the load client, concurrency 8, alternating rounds:
#   none          no authentication: the limit;
#   auth_request  dist/nginx/tovr-merk-auth.conf as shipped, its addresses
#                 changed, to the agent (debug output off, as the service
#                 runs it) with cache/ttl=60 on a bcrypt hash of cost 10 in SQLite;
#   auth_basic    nginx's own check of the same hash in an htpasswd file.
# BENCH_ONLY=signin runs this section alone.
signin_bench() {
    say ""
    if ! command -v nginx >/dev/null || ! command -v htpasswd >/dev/null; then
        say "Sign-in behind nginx: skipped, no nginx or htpasswd (Debian packages nginx-light, apache2-utils)"
        return
    fi
    local dir="$work/signin" auth app none request basic http agent master line s r
    mkdir -p "$dir"
    htpasswd -cbB -C 10 "$dir/htpasswd" alice Zq9secret 2>/dev/null
    sqlite3 "$dir/users.db" "CREATE TABLE users(id INTEGER PRIMARY KEY, login TEXT, pw TEXT);
        INSERT INTO users VALUES (10001, 'alice', '$(cut -d: -f2- "$dir/htpasswd")');"
    auth=$(free_port); app=$(free_port); none=$(free_port); request=$(free_port); basic=$(free_port)
    http=$(agent_ini "$dir/agent" "type=QSQLITE
dsn=$dir/users.db
password_column=pw" "select id, pw from users where login=:s1")
    printf '[auth]\nport=%s\n[cache]\nttl=60\n' "$auth" >> "$dir/agent/tovr_merk.ini"
    start_agent "$dir/agent" "$http" QT_LOGGING_RULES='*.debug=false'; agent=$agent_pid
    # Workers run as nobody unless told otherwise, and could not read a root's
    # files; one a core, as Debian's own nginx.conf has it.
    { [ "$(id -u)" = 0 ] && echo "user root;"
      cat <<NGINX
worker_processes auto;
pid $dir/nginx.pid;
events {}
http {
access_log off;
client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;
uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
$(sed -e "s/127\.0\.0\.1:8882/127.0.0.1:$auth/; s/127\.0\.0\.1:8080/127.0.0.1:$app/; s/listen 80;/listen 127.0.0.1:$request;/" \
    "$root/dist/nginx/tovr-merk-auth.conf")
server {
    listen 127.0.0.1:$none;
    location / { proxy_set_header Host \$host; proxy_pass http://127.0.0.1:$app; }
}
server {
    listen 127.0.0.1:$basic;
    location / {
        auth_basic "TOVR/MERK";
        auth_basic_user_file $dir/htpasswd;
        proxy_set_header X-Remote-User \$remote_user;
        proxy_set_header Host \$host;
        proxy_pass http://127.0.0.1:$app;
    }
}
server { listen 127.0.0.1:$app; return 200 "page for \$http_x_remote_user\n"; }
}
NGINX
    } > "$dir/nginx.conf"
    nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;' &
    master=$!; pids+=($master)
    "$bin/bench/loadgen" --probe "$none,$request,$basic,$app" --duration 10 >/dev/null
    local get=$'GET / HTTP/1.0\r\nHost: app.example.com\r\nAuthorization: Basic YWxpY2U6WnE5c2VjcmV0\r\n\r\n'
    # The first answer puts alice in the agent's cache.
    "$bin/bench/loadgen" --port "$request" --requests 1 --raw "$get" --expect "page for alice" >/dev/null
    # nginx's CPU: its master's and its workers'.
    nginx_ticks() { local t=0 p; for p in $master $(pgrep -P "$master"); do t=$((t + $(cpu_ticks "$p"))); done; echo $t; }
    declare -A site=([none]=$none [auth_request]=$request [auth_basic]=$basic) runs=()
    for r in $(seq 1 "$rounds"); do
        for s in none auth_request auth_basic; do
            local n0 a0 expect="page for alice"
            [ "$s" = none ] && expect="page for"
            n0=$(nginx_ticks); a0=$(cpu_ticks "$agent")
            line=$("$bin/bench/loadgen" --port "${site[$s]}" --concurrency 8 --duration "$seconds" --raw "$get" \
                --expect "$expect" || true)
            runs[$s,rps]+=" $(field rps "$line")"; runs[$s,p50]+=" $(field p50_ms "$line")"
            runs[$s,p99]+=" $(field p99_ms "$line")"; runs[$s,errors]+=" $(field errors "$line")"
            runs[$s,nginx]+=" $(awk -v d=$(($(nginx_ticks) - n0)) -v t="$tick" -v n="$(field requests "$line")" \
                'BEGIN { printf "%.0f", (n > 0 ? d * 1e6 / t / n : 0) }')"
            runs[$s,agent]+=" $(awk -v d=$(($(cpu_ticks "$agent") - a0)) -v t="$tick" -v n="$(field requests "$line")" \
                'BEGIN { printf "%.0f", (n > 0 ? d * 1e6 / t / n : 0) }')"
        done
    done
    kill "$master" "$agent"; wait "$master" "$agent" 2>/dev/null || true
    say "Sign-in behind nginx: the same page, a connection a request, concurrency 8 (medians of $rounds"
    say "alternating rounds of ${seconds} s; CPU: user + system time per request of nginx's processes and of the agent):"
    say "$(printf '%-30s %10s %8s %8s %6s %9s %9s %8s' protection 'requests/s' 'p50 ms' 'p99 ms' errors 'nginx us' 'agent us' 'vs none')"
    declare -A rate
    # shellcheck disable=SC2086
    for s in none auth_request auth_basic; do rate[$s]=$(median ${runs[$s,rps]}); done
    for s in none auth_request auth_basic; do
        local label=$s
        [ "$s" = auth_request ] && label="auth_request, agent, cache"
        [ "$s" = auth_basic ] && label="auth_basic, htpasswd bcrypt 10"
        # shellcheck disable=SC2086
        say "$(printf '%-30s %10s %8s %8s %6s %9s %9s %8s' "$label" "${rate[$s]}" "$(median ${runs[$s,p50]})" \
            "$(median ${runs[$s,p99]})" "$(printf '%s\n' ${runs[$s,errors]} | awk '{ t += $1 } END { print t }')" \
            "$(median ${runs[$s,nginx]})" "$(median ${runs[$s,agent]})" \
            "$(awk -v a="${rate[$s]}" -v b="${rate[none]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")"
    done
    say "$(awk -v q="${rate[auth_request]}" -v n="${rate[none]}" -v b="${rate[auth_basic]}" 'BEGIN {
        printf "auth_request with the cache: %.2f x no authentication (target 0.5), %.0f x nginx'"'"'s own auth_basic", (n > 0 ? q / n : 0), (b > 0 ? q / b : 0) }')"
}
# median V1 V2 ...: the middle value (of an odd count; the lower middle else).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
if [ "${BENCH_ONLY:-}" = signin ]; then
    signin_bench
    exit 0
fi

# ---- Failover ------------------------------------------------------------------
# Two servers in sql/host (PostgreSQL: two clusters made here; MariaDB: two
# servers of tests/support/dbserver.sh), sql/timeout=2, one check after another
# from one client. The first server is shut down, killed or stopped (SIGSTOP)
# 2 s in; the figure is the longest time without a found answer over the 10 s
# after it (goals: sql/timeout + 1 s after a death, 2 x sql/timeout + 1 s after
# a hang). BENCH_ONLY=failover runs this section alone.
failover_gap() { # PORT FAULT-COMMAND: prints the longest gap in ms
    python3 - "$1" "$2" <<'PY'
import socket, subprocess, sys, time
port, fault = int(sys.argv[1]), sys.argv[2]
request = b"GET /t/check?username=user1&password=pass1 HTTP/1.1\r\nHost: agent\r\n\r\n"
def found():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            return b'"exist"' in answer
    except OSError:
        return False
start, faulted, last, gap = time.monotonic(), None, None, 0.0
while faulted is None or time.monotonic() - faulted < 10:
    if faulted is None and time.monotonic() - start >= 2:
        faulted = last = time.monotonic()
        subprocess.run(fault, shell=True, check=True)
    ok, now = found(), time.monotonic()
    if ok and faulted is not None:
        gap, last = max(gap, now - last), now
print(round(max(gap, time.monotonic() - last) * 1000))
PY
}
failover_bench() {
    local dir="$work/failover" pgbin pg=() maria=() i kind fault pool http line gap
    mkdir -p "$dir"
    local pgas=""; [ "$(id -u)" = 0 ] && pgas="runuser -u postgres --"
    as_postgres() { $pgas "$@"; }
    pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
    say ""
    say "Failover: the longest time without a found answer, sql/timeout=2, two servers in sql/host:"
    say "$(printf '%-12s %-10s %5s %8s %8s' database first pool 'gap ms' 'goal ms')"
    for i in 1 2; do
        if [ -n "$pgbin" ]; then
            pg[$i]=$(free_port); mkdir -p "$dir/pg$i"; [ "$(id -u)" = 0 ] && chown postgres "$dir/pg$i"
            as_postgres "$pgbin/initdb" -D "$dir/pg$i/data" -A trust -U postgres >/dev/null
            as_postgres "$pgbin/pg_ctl" -D "$dir/pg$i/data" -l "$dir/pg$i/log" -w \
                -o "-p ${pg[$i]} -k $dir/pg$i -c listen_addresses=127.0.0.1" start >/dev/null
            psql -h "$dir/pg$i" -p "${pg[$i]}" -U postgres -q -c "CREATE TABLE users(id INTEGER, login TEXT,
                password TEXT); INSERT INTO users VALUES (10001, 'user1', 'pass1')" >/dev/null
        fi
        maria[$i]=$(free_port)
        bash "$root/tests/support/dbserver.sh" mariadb "$dir/maria$i" setup "${maria[$i]}" $$ >/dev/null
        mariadb --no-defaults --socket="$dir/maria$i/socket" -uroot agentdb -e "CREATE TABLE users(id INTEGER,
            login TEXT, password TEXT); INSERT INTO users VALUES (10001, 'user1', 'pass1')"
    done
    # shellcheck disable=SC2016
    for row in "QPSQL shut_down 0" "QPSQL shut_down 2" "QPSQL hung 0" "QPSQL hung 2" \
        "QMYSQL killed 0" "QMYSQL killed 2" "QMYSQL hung 0" "QMYSQL hung 2"; do
        read -r kind fault pool <<<"$row"
        local first_pid restore hosts lines
        if [ "$kind" = QPSQL ]; then
            [ -z "$pgbin" ] && continue
            hosts="127.0.0.1:${pg[1]},127.0.0.1:${pg[2]}"; lines="dsn=postgres
user=postgres"
            first_pid=$(head -n 1 "$dir/pg1/data/postmaster.pid")
            restore="as_postgres $pgbin/pg_ctl -D $dir/pg1/data -l $dir/pg1/log -w -o '-p ${pg[1]} -k $dir/pg1 -c listen_addresses=127.0.0.1' start"
        else
            hosts="127.0.0.1:${maria[1]},127.0.0.1:${maria[2]}"; lines="dsn=agentdb
user=agent
password=s3cret-Pw"
            first_pid=$(cat "$dir/maria1/pid")
            restore="bash $root/tests/support/dbserver.sh mariadb $dir/maria1 start"
        fi
        local command
        case $fault in
        shut_down) command="$pgas $pgbin/pg_ctl -D $dir/pg1/data -m fast -w stop >/dev/null" ;;
        killed) command="kill -9 $first_pid" ;;
        hung) # the server's processes at the time, the agent's sessions among them
            command="kill -STOP $first_pid \$(cat /proc/$first_pid/task/$first_pid/children)"
            restore="kill -CONT $first_pid \$(cat /proc/$first_pid/task/$first_pid/children)" ;;
        esac
        http=$(agent_ini "$dir/agent-$kind-$fault-$pool" "type=$kind
host=\"$hosts\"
$lines
timeout=2
pool=$pool")
        start_agent "$dir/agent-$kind-$fault-$pool" "$http" QT_LOGGING_RULES='*.debug=false'
        gap=$(failover_gap "$http" "$command")
        kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
        eval "$restore" >/dev/null
        local goal=3000; [ "$fault" = hung ] && goal=5000
        say "$(printf '%-12s %-10s %5s %8s %8s' "$kind" "$fault" "$pool" "$gap" "$goal")"
    done
    for i in 1 2; do
        [ -n "$pgbin" ] && as_postgres "$pgbin/pg_ctl" -D "$dir/pg$i/data" -m immediate stop >/dev/null 2>&1
        bash "$root/tests/support/dbserver.sh" mariadb "$dir/maria$i" stop >/dev/null 2>&1 || true
    done
}
if [ "${BENCH_ONLY:-}" = failover ]; then
    failover_bench
    exit 0
fi

sqlite_lines="type=QSQLITE
dsn=$work/users.db"
full_port=$(agent_ini full "$sqlite_lines")
quiet_port=$(agent_ini quiet "$sqlite_lines")
peer_port=$(free_port)
ref_port=$(free_port)
# The same two agents and a second Python peer serve the check over TLS too,
# on an ECDSA P-256 certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout tls-key.pem \
    -out tls-cert.pem -subj /CN=localhost -days 2 2>/dev/null
declare -A tls_port
for s in full quiet peer; do tls_port[$s]=$(free_port); done
for s in full quiet; do
    printf '[https]\nport=%s\ncertificate=%s\nkey=%s\n' "${tls_port[$s]}" "$work/tls-cert.pem" "$work/tls-key.pem" \
        >> "$s/tovr_merk.ini"
done

t0=$(date +%s%N)
start_agent full "$full_port"; full_pid=$agent_pid
t1=$(date +%s%N)
startup_ms=$(( (t1 - t0) / 1000000 ))
start_agent quiet "$quiet_port" QT_LOGGING_RULES='*.debug=false'; quiet_pid=$agent_pid
python3 "$root/bench/peer.py" "$peer_port" "$work/users.db" &
peer_pid=$!; pids+=($peer_pid)
python3 "$root/bench/peer.py" "${tls_port[peer]}" "$work/users.db" tls-cert.pem tls-key.pem &
tls_peer_pid=$!; pids+=($tls_peer_pid)
"$bin/bench/refserver" "$ref_port" 10001 &
ref_pid=$!; pids+=($ref_pid)
"$bin/bench/loadgen" --probe "$peer_port,$ref_port" --duration 10 >/dev/null

say ""
say "SQLite, $users users; the agent against a Python peer and a bare reference"
say "(medians of $rounds alternating rounds of ${seconds} s each, max the largest; CPU: user + system time of the"
say "server process per check):"
say "$(printf '%-12s %-5s %9s %8s %8s %8s %6s %7s %10s %11s' server conc 'checks/s' 'p50 ms' 'p99 ms' 'max ms' errors 'CPU us' 'vs peer/s' 'vs peer CPU')"
declare -A rps cpu
for c in 1 8 64; do
    declare -A runs=()
    for r in $(seq 1 "$rounds"); do
        for s in full quiet peer ref; do
            case $s in
                full) line=$(measure "$full_pid" "$full_port" "$c") ;;
                quiet) line=$(measure "$quiet_pid" "$quiet_port" "$c") ;;
                peer) line=$(measure "$peer_pid" "$peer_port" "$c") ;;
                ref) line=$(measure "$ref_pid" "$ref_port" "$c") ;;
            esac
            for f in rps p50_ms p99_ms max_ms errors cpu_us; do
                runs[$s,$f]="${runs[$s,$f]:-} $(field "$f" "$line")"
            done
        done
    done
    for s in full quiet peer ref; do
        # shellcheck disable=SC2086
        rps[$s,$c]=$(median ${runs[$s,rps]}); cpu[$s,$c]=$(median ${runs[$s,cpu_us]})
    done
    for s in full quiet peer ref; do
        name=$s; [ "$s" = full ] && name="agent"; [ "$s" = quiet ] && name="agent-quiet"
        ratio_rps=""; ratio_cpu=""
        if [ "$s" = full ] || [ "$s" = quiet ]; then
            ratio_rps=$(awk -v a="${rps[$s,$c]}" -v p="${rps[peer,$c]}" 'BEGIN { printf "%.2f", (p > 0 ? a / p : 0) }')
            ratio_cpu=$(awk -v a="${cpu[$s,$c]}" -v p="${cpu[peer,$c]}" 'BEGIN { printf "%.2f", (p > 0 ? a / p : 0) }')
        fi
        errors=$(printf '%s\n' ${runs[$s,errors]} | awk '{ t += $1 } END { print t }')
        # shellcheck disable=SC2086
        say "$(printf '%-12s %-5s %9s %8s %8s %8s %6s %7s %10s %11s' "$name" "$c" "${rps[$s,$c]}" \
            "$(median ${runs[$s,p50_ms]})" "$(median ${runs[$s,p99_ms]})" "$(printf '%s\n' ${runs[$s,max_ms]} | sort -g | tail -n 1)" \
            "$errors" "${cpu[$s,$c]}" "$ratio_rps" "$ratio_cpu")"
    done
done

# ---- The audit log ----------------------------------------------------------------
# The quiet agent against the same with log/audit on: a line per check, written
# by the log's own thread. Concurrency 8, alternating rounds; CPU per check.
audit_port=$(agent_ini audit "$sqlite_lines")
printf '[log]\naudit=%s\n' "$work/audit/audit.log" >> audit/tovr_merk.ini
start_agent audit "$audit_port" QT_LOGGING_RULES='*.debug=false'; audit_pid=$agent_pid
declare -A audit_runs=()
for r in $(seq 1 "$rounds"); do
    for s in quiet audit; do
        [ "$s" = quiet ] && line=$(measure "$quiet_pid" "$quiet_port" 8) || line=$(measure "$audit_pid" "$audit_port" 8)
        audit_runs[$s]="${audit_runs[$s]:-} $(field cpu_us "$line")"
    done
done
# shellcheck disable=SC2086
audit_off=$(median ${audit_runs[quiet]}); audit_on=$(median ${audit_runs[audit]})
say ""
say "$(awk -v off="$audit_off" -v on="$audit_on" -v lines="$(wc -l < "$work/audit/audit.log")" 'BEGIN {
    printf "Audit log, concurrency 8, debug output off (medians of %d rounds): CPU %d us a check without, %d us with log/audit (%+.1f %%, target +10 %%); %d lines written\n",
        '"$rounds"', off, on, (off > 0 ? 100 * (on - off) / off : 0), lines }')"

# ---- TLS -------------------------------------------------------------------------
# tls_measure PID PORT OPTIONS...: 8 `openssl s_time` clients at once for the
# run's seconds, each checking its own user; prints "rps= bytes= cpu_us=",
# bytes being what a connection read on average (every answer found: the
# found answer's length).
tls_measure() {
    local pid=$1 port=$2 before after clients=() i n
    shift 2
    before=$(cpu_ticks "$pid")
    for i in 1 2 3 4 5 6 7 8; do
        openssl s_time -connect "127.0.0.1:$port" -time "$seconds" "$@" \
            -www "/t/check?username=user$i&password=pass$i" > "stime-$i.txt" 2>&1 &
        clients+=($!)
    done
    wait "${clients[@]}"
    after=$(cpu_ticks "$pid")
    # "<n> connections in <s> real seconds, <b> bytes read per connection"
    cat stime-[1-8].txt | awk -v t="$tick" -v d=$((after - before)) '
        / real seconds, / { n += $1; r += $1 / $4; b += $1 * $7 }
        END { printf "rps=%.0f bytes=%.0f cpu_us=%.0f\n", r, (n > 0 ? b / n : 0), (n > 0 ? d * 1e6 / t / n : 0) }'
}
found_bytes=$(printf 'HTTP/1.0 200 Ok\r\nContent-Type: text/html; charset="utf-8"\r\n\r\n{"rez":"exist","userid":"10001"}\n' | wc -c)
say ""
say "TLS (ECDSA P-256), concurrency 8: openssl s_time, new sessions (-new) or one resumed (-reuse);"
say "medians of $rounds alternating rounds of ${seconds} s; bytes: read per connection (every answer found: $found_bytes):"
say "$(printf '%-12s %-20s %9s %7s %7s %11s' server handshakes 'checks/s' bytes 'CPU us' 'vs peer CPU')"
declare -A tls_cpu
for mode in "full TLS 1.3:-new -tls1_3" "full TLS 1.2:-new -tls1_2" "resumed TLS 1.3:-reuse -tls1_3" "resumed TLS 1.2:-reuse -tls1_2"; do
    label=${mode%%:*}
    declare -A runs=()
    for r in $(seq 1 "$rounds"); do
        for s in full quiet peer; do
            case $s in full) pid=$full_pid ;; quiet) pid=$quiet_pid ;; peer) pid=$tls_peer_pid ;; esac
            # shellcheck disable=SC2086
            line=$(tls_measure "$pid" "${tls_port[$s]}" ${mode#*:})
            for f in rps bytes cpu_us; do runs[$s,$f]="${runs[$s,$f]:-} $(field "$f" "$line")"; done
        done
    done
    for s in full quiet peer; do
        # shellcheck disable=SC2086
        tls_cpu[$s,$label]=$(median ${runs[$s,cpu_us]})
    done
    for s in full quiet peer; do
        name=$s; [ "$s" = full ] && name="agent"; [ "$s" = quiet ] && name="agent-quiet"
        ratio=""
        [ "$s" != peer ] && ratio=$(awk -v a="${tls_cpu[$s,$label]}" -v p="${tls_cpu[peer,$label]}" 'BEGIN { printf "%.2f", (p > 0 ? a / p : 0) }')
        # shellcheck disable=SC2086
        say "$(printf '%-12s %-20s %9s %7s %7s %11s' "$name" "$label" "$(median ${runs[$s,rps]})" \
            "$(median ${runs[$s,bytes]})" "${tls_cpu[$s,$label]}" "$ratio")"
    done
done
# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
say "targets, CPU per check:"
say "  TLS full handshakes (1.3), agent / peer $(ratio "${tls_cpu[full,full TLS 1.3]}" "${tls_cpu[peer,full TLS 1.3]}") (target 1.1), debug off $(ratio "${tls_cpu[quiet,full TLS 1.3]}" "${tls_cpu[peer,full TLS 1.3]}") (target 0.9)"
for v in 1.3 1.2; do
    say "  TLS $v resumed / full, agent $(ratio "${tls_cpu[full,resumed TLS $v]}" "${tls_cpu[full,full TLS $v]}"), debug off $(ratio "${tls_cpu[quiet,resumed TLS $v]}" "${tls_cpu[quiet,full TLS $v]}") (target 0.5)"
done
say "  plain, concurrency 8, agent / peer $(ratio "${cpu[full,8]}" "${cpu[peer,8]}") (target 1.5), debug off $(ratio "${cpu[quiet,8]}" "${cpu[peer,8]}") (target 1.1)"

# ---- PostgreSQL, with and without a slower path to it -----------------------
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
run_pg() {
    if [ "$(id -u)" = 0 ]; then
        local cmd; printf -v cmd '%q ' "$@"
        su postgres -s /bin/sh -c "$cmd"
    else
        "$@"
    fi
}
say ""
if [ -z "$pgbin" ]; then
    say "PostgreSQL: skipped, no server binaries (Debian package postgresql)"
else
    pg_port=$(free_port); proxy_port=$(free_port)
    mkdir -p pg && [ "$(id -u)" = 0 ] && chown postgres pg
    run_pg "$pgbin/initdb" -D "$work/pg/data" -A trust -U postgres >/dev/null
    pg_ctl="$pgbin/pg_ctl"
    run_pg "$pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
        -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c max_connections=50" start >/dev/null
    psql -h "$work/pg" -p "$pg_port" -U postgres -q -c "CREATE DATABASE bench" >/dev/null
    psql -h "$work/pg" -p "$pg_port" -U postgres -q -d bench >/dev/null <<SQL
CREATE TABLE users(id INTEGER PRIMARY KEY, login TEXT NOT NULL, password TEXT NOT NULL);
INSERT INTO users SELECT 10000 + k, 'user' || k, 'pass' || k FROM generate_series(1, $users) k;
CREATE INDEX users_login ON users(login);
ANALYZE users;
SQL
    "$bin/bench/delayproxy" "$proxy_port" "$pg_port" 500 &
    pids+=($!)
    say "PostgreSQL, $users users, concurrency 8; the pool's connections each on a thread of their own:"
    say "$(printf '%-24s %9s %8s %8s %6s %7s' path 'checks/s' 'p50 ms' 'p99 ms' errors 'CPU us')"
    declare -A pgrps
    for path in direct delayed; do
        port=$pg_port; [ "$path" = delayed ] && port=$proxy_port
        for pool in 0 4; do
            dir="pg-$path-$pool"
            http=$(agent_ini "$dir" "type=QPSQL
host=127.0.0.1
port=$port
dsn=bench
user=postgres
pool=$pool")
            start_agent "$dir" "$http"; pid=$agent_pid
            sleep 0.5 # the pool's connections open on their threads
            line=$(measure "$pid" "$http" 8)
            kill "$pid"; wait "$pid" 2>/dev/null || true
            pgrps[$path,$pool]=$(field rps "$line")
            label="$path, sql/pool=$pool"; [ "$path" = delayed ] && label="+1 ms round trip, sql/pool=$pool"
            say "$(printf '%-24s %9s %8s %8s %6s %7s' "$label" "$(field rps "$line")" "$(field p50_ms "$line")" \
                "$(field p99_ms "$line")" "$(field errors "$line")" "$(field cpu_us "$line")")"
        done
    done
    say "$(awk -v a="${pgrps[delayed,4]}" -v b="${pgrps[delayed,0]}" \
        'BEGIN { printf "with 1 ms added: sql/pool=4 makes %.1f times the checks/s of sql/pool=0", (b > 0 ? a / b : 0) }')"
fi

# ---- Every driver ----------------------------------------------------------------
# driver_row LABEL DRIVER-LINES: the agent on that database with sql/pool=0 and 4.
driver_row() {
    local label=$1 lines=$2 pool dir http pid line
    for pool in 0 4; do
        dir="driver-${label//[^a-zA-Z0-9]/_}-$pool"
        http=$(agent_ini "$dir" "$lines
pool=$pool")
        start_agent "$dir" "$http"; pid=$agent_pid
        sleep 0.5 # the pool's connections open on their threads
        line=$(measure "$pid" "$http" 8)
        kill "$pid"; wait "$pid" 2>/dev/null || true
        say "$(printf '%-30s %5s %9s %8s %8s %6s %7s' "$label" "$pool" "$(field rps "$line")" "$(field p50_ms "$line")" \
            "$(field p99_ms "$line")" "$(field errors "$line")" "$(field cpu_us "$line")")"
    done
}
say ""
say "Every driver, $users users, concurrency 8, sql/pool=0 and 4 (CPU: the agent's per check):"
say "$(printf '%-30s %5s %9s %8s %8s %6s %7s' driver pool 'checks/s' 'p50 ms' 'p99 ms' errors 'CPU us')"
dbserver="$root/tests/support/dbserver.sh"
if [ -n "$pgbin" ]; then
    driver_row "QPSQL" "type=QPSQL
host=127.0.0.1
port=$pg_port
dsn=bench
user=postgres"
    driver_row "QODBC to PostgreSQL" "type=QODBC
dsn=\"DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;PORT=$pg_port;DATABASE=bench;UID=postgres\"
user=
password="
fi
maria_port=$(free_port)
if bash "$dbserver" mariadb "$work/mariadb" setup "$maria_port" $$ >/dev/null; then
    mariadb --no-defaults --socket="$work/mariadb/socket" -uroot agentdb >/dev/null <<SQL
CREATE TABLE users(id INTEGER PRIMARY KEY, login VARCHAR(64) NOT NULL, password VARCHAR(64) NOT NULL);
INSERT INTO users SELECT 10000 + seq, CONCAT('user', seq), CONCAT('pass', seq) FROM seq_1_to_$users;
CREATE INDEX users_login ON users(login);
ANALYZE TABLE users;
SQL
    driver_row "QMYSQL (MariaDB)" "type=QMYSQL
host=127.0.0.1
port=$maria_port
dsn=agentdb
user=agent
password=s3cret-Pw"
    driver_row "QODBC to MariaDB" "type=QODBC
dsn=\"DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=$maria_port;DATABASE=agentdb\"
user=agent
password=s3cret-Pw"
else
    say "MariaDB: skipped, no server (Debian packages mariadb-server, libqt5sql5-mysql, odbc-mariadb)"
fi
firebird_port=$(free_port)
if bash "$dbserver" firebird "$work/firebird" setup "$firebird_port" $$ >/dev/null; then
    isql-fb -q -user agent -password s3cret-Pw "127.0.0.1/$firebird_port:$work/firebird/agent.fdb" >/dev/null <<SQL
CREATE TABLE users(id INTEGER NOT NULL PRIMARY KEY, login VARCHAR(64) NOT NULL, password VARCHAR(64) NOT NULL);
COMMIT;
SET TERM ^;
EXECUTE BLOCK AS DECLARE k INTEGER = 1; BEGIN
    WHILE (k <= $users) DO BEGIN INSERT INTO users VALUES (10000 + :k, 'user' || :k, 'pass' || :k); k = k + 1; END
END^
SET TERM ;^
COMMIT;
CREATE INDEX users_login ON users(login);
COMMIT;
SQL
    driver_row "QIBASE (Firebird)" "type=QIBASE
host=127.0.0.1
port=$firebird_port
dsn=$work/firebird/agent.fdb
user=agent
password=s3cret-Pw"
else
    say "Firebird: skipped, no server (Debian packages firebird3.0-server, libqt5sql5-ibase)"
fi

# ---- Stored passwords --------------------------------------------------------------
say ""
hash_users=64
if /usr/bin/python3 -c 'import bcrypt' 2>/dev/null; then
    # user<k>'s stored password: bcrypt, cost 10, of pass<k>, made by Python's bcrypt.
    /usr/bin/python3 - "$work/hashes.db" "$hash_users" <<'PY'
import bcrypt, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE users(id INTEGER PRIMARY KEY, login TEXT NOT NULL, pw TEXT NOT NULL)")
db.executemany("INSERT INTO users VALUES (?, ?, ?)",
               [(10000 + k, "user%d" % k, bcrypt.hashpw(b"pass%d" % k, bcrypt.gensalt(10)).decode())
                for k in range(1, int(sys.argv[2]) + 1)])
db.execute("CREATE INDEX users_login ON users(login)")
db.commit()
PY
    # One thread verifying in a loop, as fast as Python's bcrypt goes.
    one=$(/usr/bin/python3 -c '
import bcrypt, time
h = bcrypt.hashpw(b"pass1", bcrypt.gensalt(10)); n = 0; t = time.time()
while time.time() - t < 3:
    bcrypt.checkpw(b"pass1", h); n += 1
print("%.1f" % (n / (time.time() - t)))')
    cores=$(nproc)
    http=$(agent_ini hashes "type=QSQLITE
dsn=$work/hashes.db
password_column=pw" "select id, pw from users where login=:s1")
    start_agent hashes "$http"; pid=$agent_pid
    get=$'get /t/check?username=user1&password=pass1 HTTP/1.0\r\n\r\n'
    "$bin/bench/loadgen" --port "$http" --concurrency 1 --duration "$seconds" --pause 20 --raw "$get" > hashes-get.txt &
    load=$(measure "$pid" "$http" 8 "$hash_users")
    wait $! # the paced probe
    line=$(cat hashes-get.txt)
    unknown=$("$bin/bench/loadgen" --port "$http" --concurrency 1 --requests 200 --duration 60 \
        --raw $'GET /t/check?username=nosuchuser&password=x HTTP/1.0\r\n\r\n')
    wrong=$("$bin/bench/loadgen" --port "$http" --concurrency 1 --requests 200 --duration 60 \
        --raw $'GET /t/check?username=user1&password=wrong HTTP/1.0\r\n\r\n')
    kill "$pid"; wait "$pid" 2>/dev/null || true
    say "Stored passwords, bcrypt cost 10, $hash_users users, concurrency 8, hash threads one per core ($cores):"
    say "$(printf 'agent: %s checks/s, CPU %s us a check; Python bcrypt, one thread: %s/s, x %s cores = %s/s; ratio %s (target 0.9)' \
        "$(field rps "$load")" "$(field cpu_us "$load")" "$one" "$cores" \
        "$(awk -v o="$one" -v c="$cores" 'BEGIN { printf "%.1f", o * c }')" \
        "$(awk -v a="$(field rps "$load")" -v o="$one" -v c="$cores" 'BEGIN { printf "%.2f", (o > 0 ? a / (o * c) : 0) }')")"
    say "meanwhile a request that needs no database: p99 $(field p99_ms "$line") ms (target 5), errors $(field errors "$line")"
    say "$(printf 'median of 200, unknown name %s ms, known name and wrong password %s ms; differ by %s%% (target 10)' \
        "$(field p50_ms "$unknown")" "$(field p50_ms "$wrong")" \
        "$(awk -v u="$(field p50_ms "$unknown")" -v w="$(field p50_ms "$wrong")" 'BEGIN { d = u - w; if (d < 0) d = -d; printf "%.1f", (w > 0 ? 100 * d / w : 0) }')")"
else
    say "Stored passwords: skipped, no Python bcrypt (Debian package python3-bcrypt)"
fi
# The web applications' formats at their default costs, one verifying thread
# against the application's own Python verifier (scripts/bench-formats.sh).
say ""
say "Stored passwords per format, checks/s through the agent, one verifying thread, against Python, one thread (target 0.9):"
say "$(bash "$root/scripts/bench-formats.sh" "$bin" "$seconds")"

signin_bench
failover_bench

# ---- Memory and start-up -------------------------------------------------------
rss() { awk '/VmRSS/ { print $2 }' "/proc/$full_pid/status"; }
"$bin/bench/loadgen" --port "$full_port" --concurrency 8 --duration 120 --requests 10000 --users "$users" >/dev/null || true
sleep 0.5; rss10=$(rss)
"$bin/bench/loadgen" --port "$full_port" --concurrency 8 --duration 120 --requests 190000 --users "$users" >/dev/null || true
sleep 0.5; rss200=$(rss)
say ""
say "start-up to the HTTP listener answering: ${startup_ms} ms (provisioning server refusing)"
say "resident memory after 10,000 checks: $((rss10 / 1024)) MB (${rss10} kB)"
say "resident memory after 200,000 checks: $((rss200 / 1024)) MB (${rss200} kB), growth $((rss200 - rss10)) kB"

# ---- The chart -----------------------------------------------------------------
if command -v gnuplot >/dev/null; then
    for c in 1 8 64; do
        printf '%s %s %s %s %s %s %s %s %s\n' "$c" "${rps[full,$c]}" "${rps[quiet,$c]}" "${rps[peer,$c]}" \
            "${rps[ref,$c]}" "${cpu[full,$c]}" "${cpu[quiet,$c]}" "${cpu[peer,$c]}" "${cpu[ref,$c]}"
    done > chart.dat
    gnuplot <<GP
set terminal pngcairo size 900,380 font ",9"
set output "$root/docs/bench.png"
set multiplot layout 1,2 title "HTTP check on SQLite, loopback (make bench)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key outside below horizontal
set grid ytics
set yrange [0:*]
set xlabel "concurrency"
set title "checks per second"
plot "chart.dat" using 2:xtic(1) title "agent", "" using 3 title "agent, debug off", "" using 4 title "Python peer", "" using 5 title "bare reference"
set title "CPU microseconds per check (server process)"
plot "chart.dat" using 6:xtic(1) title "agent", "" using 7 title "agent, debug off", "" using 8 title "Python peer", "" using 9 title "bare reference"
unset multiplot
GP
    say ""
    say "chart: docs/bench.png"
else
    say "chart: skipped, no gnuplot (Debian package gnuplot-nox)"
fi
