#!/usr/bin/env bash
# The main job: a domain server (A) and a Java client (B) on this machine.
#
#   demo.sh HOST MODULE SERVER_LIBRARY PUSH INSTALL_ROOT [VARIANT]
#
# HOST is the stand-in host program, MODULE the module, SERVER_LIBRARY the
# domain server's listeners and the client host's set-up
# (platform/demo/domainserver.cc), PUSH the push client
# (platform/demo/pushclient.cc) and INSTALL_ROOT the installation root the
# build laid out. VARIANT (the failure cases the tests run): other-ca (A's
# certificate comes from another CA: B must refuse it), wrong-password (B
# must fail once, with no retry), kill-between (A is killed between the two
# pushes: the second fails and the first one's files stay whole).
#
# 1. certificates: a CA, A's certificate and an agent's (makecerts.sh);
# 2. A: the host in server mode, loading the module, its virtual machine, the
#    server library and the Java module demo.SumModule;
# 3. B: the host in agent mode, running the Java program demo.Client; then
#    two pushes of a tree to A's receiver (modified files only, an index, one
#    exclude filter), two files changed in between;
# 4. A gets SIGTERM (its shutdown handlers run); the pushed tree is compared
#    with the source byte for byte; the report.
# Everything lives in a scratch folder that is removed at the end (DEMO_KEEP=1
# keeps it); nothing is left running.
set -euo pipefail
host=$1 module=$2 server_library=$3 push=$4 root=$5 variant=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
a_pid=
t0=$(date +%s%N)
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

cleanup() {
    # Nothing of A outlives the demo.
    if [ -n "$a_pid" ] && kill -0 "$a_pid" 2>/dev/null; then
        kill -KILL "$a_pid" 2>/dev/null || true
        wait "$a_pid" 2>/dev/null || true
    fi
    if [ "${DEMO_KEEP:-}" = 1 ]; then echo "demo: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# 1. Certificates.
t=$(date +%s%N)
"$here/makecerts.sh" "$scratch/certs"
certs=$scratch/certs
ca=ca
[ "$variant" = other-ca ] && ca=other-ca
server=server
[ "$variant" = other-ca ] && server=other-server
echo "demo: certificates made in $(ms "$t") ms"

# 2. Process A, the domain server. Its receiver takes a port the kernel picks
# (or DEMO_FT_PORT), never a fixed one another process may hold; B learns it
# from A's ports file. The account's password lives in A's password file
# (readable by its owner only) and reaches B by its environment.
umask 077
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf 'demo.account = %s\n' "$password" >"$scratch/passwords"
mkdir -p "$scratch/receiver"
# A remote file is kept under the name of its directory object: the name
# file:name="motd.txt" reads "file:" and the name's text.
printf 'hello from the domain server\n' >"$scratch/receiver/file:file:name=\"motd.txt\""
cat >"$scratch/server.conf" <<EOF
ca_cert = $certs/$ca.pem
ca_key = $certs/$ca.key
certificate = $certs/$server.pem
private_key = $certs/$server.key
user = demo
password = store:demo.account
provider = demo
receiver_root = $scratch/receiver
ft_port = ${DEMO_FT_PORT:-0}
ports_file = $scratch/ports
EOF
cat >"$scratch/a.conf" <<EOF
install_root = $root
module = $module
domain = demo.test
server_mode = server
certificate = $certs/$server.pem
private_key = $certs/$server.key
password_file = $scratch/passwords
perf_dh = 32
perf_sh = 64
log_file = $scratch/a-module.log
server_library = $server_library
server_config = $scratch/server.conf
java_module = demo.SumModule
EOF
t=$(date +%s%N)
# (In this script's process group, so a watchdog that ends the group ends A.)
"$host" "$scratch/a.conf" >"$scratch/a.log" 2>&1 &
a_pid=$!
for _ in $(seq 300); do
    [ -f "$scratch/ports" ] && break
    kill -0 "$a_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -f "$scratch/ports" ]; then
    echo "demo: A did not start"
    cat "$scratch/a.log"
    exit 1
fi
. "$scratch/ports"
a_start=$(ms "$t")
echo "demo: A listens (logins $login_port, file transfer $ft_port) after $a_start ms"

# 3. Process B, the Java client. Its host hands the domain provider the
# domain's attributes, which name A's file-transfer port: B reads A's file
# there (the module's default, 14001, would be anybody's).
printf 'client_ft_port = %s\n' "$ft_port" >"$scratch/b-server.conf"
cat >"$scratch/b.properties" <<EOF
demo.domain: demo.test
demo.host: 127.0.0.1
demo.login_port: $login_port
demo.user: demo
demo.file: file:name="motd.txt"
EOF
cat >"$scratch/b.conf" <<EOF
install_root = $root
module = $module
certificate = $certs/agent.pem
private_key = $certs/agent.key
trust_file = $certs/ca.pem
properties = $scratch/b.properties
log_file = $scratch/b-module.log
perf_dh = 32
perf_sh = 64
java_module = demo.Client
main_class = demo.Client
server_library = $server_library
server_config = $scratch/b-server.conf
EOF
# The wrong password has the right one's length, so only its text differs.
[ "$variant" = wrong-password ] && password=${password%?}x
t=$(date +%s%N)
b_status=0
# (--foreground keeps B in this process group too.)
DEMO_PASSWORD=$password timeout --foreground -k 5 60 "$host" "$scratch/b.conf" >"$scratch/b.log" 2>&1 ||
    b_status=$?
b_time=$(ms "$t")
grep '^client: ' "$scratch/b.log" || true
# Why a login failed, as B's module logged it.
[ "$b_status" -eq 0 ] ||
    grep -m1 -E 'does not verify|Unable to login' "$scratch/b-module.log" |
    sed 's/^[0-9:.]* */demo: B: /' || true

# B's pushes. The tree: four folders of 25 files, a link, and scratch files
# the filter keeps out; old times, so the second run tells what changed.
tree=$scratch/tree
for d in 1 2 3 4; do
    mkdir -p "$tree/d$d"
    for f in $(seq -w 1 25); do
        head -c $((200 * 10#$f + d)) /dev/urandom >"$tree/d$d/f$f.dat"
    done
    printf 'scratch\n' >"$tree/d$d/notes.tmp"
done
ln -s d1/f01.dat "$tree/latest"
find "$tree" -exec touch -h -d @1600000000 {} +
push_once() { # n
    local t=$(date +%s%N) status=0
    "$push" "$certs/ca.pem" "$certs/agent.pem" "$certs/agent.key" 127.0.0.1 "$ft_port" \
        "$tree" tree "$scratch/index" '.*\.tmp' "$scratch/transcript$1" \
        >"$scratch/push$1.out" 2>"$scratch/push$1.err" || status=$?
    echo "push $1: status $status after $(ms "$t") ms"
    # The summary, the first files not modified and, on the second run,
    # the files sent.
    awk -v run="$1" '/Not modified/ { if (++n <= 2) print "  " $0; next }
        /Retrieving index|Total Files/ { print "  " $0; next }
        run == 2 && /^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] +[0-9:]+ +[0-9,]+ / { print "  sent: " $0 }
        END { if (n > 2) print "  ... " n " files not modified" }' "$scratch/push$1.out" || true
    cat "$scratch/push$1.err"
    return "$status"
}
# same_tree SOURCE PUSHED: the pushed tree is the source byte for byte (links
# as links), without the filtered files.
same_tree() {
    diff -r --no-dereference -x '*.tmp' "$1" "$2" >"$scratch/diff" 2>&1 &&
        [ -z "$(find "$2" -name '*.tmp')" ]
}
answer() { if "$@"; then echo yes; else echo no; fi; }
push1=0 first=no
if [ "$b_status" -eq 0 ]; then
    push_once 1 || push1=$?
    first=$(answer same_tree "$tree" "$scratch/receiver/tree")
    echo "demo: the first push installed the source byte for byte: $first"
fi
cp -a "$tree" "$scratch/source1"
printf 'appended\n' >>"$tree/d2/f03.dat"
head -c 1007 /dev/urandom >"$tree/d3/f07.dat"
if [ "$variant" = kill-between ]; then
    kill -KILL "$a_pid"
    wait "$a_pid" 2>/dev/null || true
    a_pid=
    a_end="killed before the second push"
    echo "demo: A killed"
fi
push2=0
[ "$b_status" -eq 0 ] && { push_once 2 || push2=$?; }

# 4. A's end: SIGTERM runs its shutdown handlers.
t=$(date +%s%N)
a_status=0
a_end=${a_end:-}
if [ -n "$a_pid" ]; then
    kill -TERM "$a_pid"
    for _ in $(seq 100); do kill -0 "$a_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$a_pid" 2>/dev/null; then
        echo "demo: A did not end on SIGTERM"
        a_status=124
    else
        wait "$a_pid" || a_status=$?
    fi
    a_pid=
    a_end="ended with status $a_status $(ms "$t") ms after SIGTERM"
fi
grep '^domain server: ' "$scratch/a.log" | grep -v 'file-transfer session' || true

# The pushed tree must be the source, byte for byte; after a failed second
# push, still what the first one installed, without the changed files.
same=no
if [ "$variant" = kill-between ]; then
    echo "demo: the changed files reached A:" \
        "$(answer same_tree "$tree" "$scratch/receiver/tree")"
    same=$(answer same_tree "$scratch/source1" "$scratch/receiver/tree")
    echo "demo: after the failed push A holds the first push's tree whole: $same"
elif [ "$b_status" -eq 0 ]; then
    same=$(answer same_tree "$tree" "$scratch/receiver/tree")
    echo "demo: the pushed tree equals the source byte for byte: $same"
fi
[ "$same" = yes ] || [ "$b_status" -ne 0 ] || head -5 "$scratch/diff"

# Reports of -Xcheck:jni (the tests run the hosts' virtual machines under it,
# and fail on any line of these).
for p in a b; do
    grep -E 'WARNING in native method|WARNING: JNI local refs|Warning: Calling other JNI functions in the scope of|FATAL ERROR in native method' \
        "$scratch/$p.log" | sed "s/^/demo: ${p^^}: /" || true
done

echo "demo report:"
echo "  A: started in $a_start ms, $a_end"
echo "  B: status $b_status after $b_time ms"
echo "  whole run: $(ms "$t0") ms"
if [ "$b_status" -ne 0 ] && [ -z "$variant" ]; then
    echo "--- A's output"; cat "$scratch/a.log"
    echo "--- B's output"; cat "$scratch/b.log"
fi
[ -z "$variant" ] || exit 0  # the variants' outcome is in the transcript
[ "$a_status" -eq 0 ] && [ "$b_status" -eq 0 ] && [ "$push1" -eq 0 ] && [ "$push2" -eq 0 ] &&
    [ "$first" = yes ] && [ "$same" = yes ]
