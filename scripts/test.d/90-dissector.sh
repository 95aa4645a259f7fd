#!/bin/sh
# The Wireshark dissector against a capture of known frames of both formats
# with their replies, over TCP (one request cut into two segments) and over
# UDP on a port chosen by preference. Needs tshark; when it cannot be
# installed the step says so and passes.
set -eu
lua=tools/wireshark/tarvik.lua

if ! command -v tshark >/dev/null || ! command -v text2pcap >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO="sudo -n"; else SUDO=none; fi
  if [ "$SUDO" != none ]; then
    # The package asks whether non-root users may capture; answer no up front.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
    export DEBIAN_FRONTEND=noninteractive
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends tshark; } >/dev/null 2>&1 || true
  fi
fi
if ! command -v tshark >/dev/null || ! command -v text2pcap >/dev/null; then
  echo "90-dissector: tshark could not be installed here; dissector not checked"
  exit 0
fi

work=$(mktemp -d /tmp/tarvik-dissector.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# text2pcap input: "I" packets go client -> controller (requests), "O" the
# other way (replies); -D applies the direction to the dummy ports.
pkt() {
  dir=$1; shift
  echo "$dir"
  echo "$*" | awk '{ for (i = 1; i <= NF; i++) { if ((i - 1) % 16 == 0) { if (i > 1) printf "\n"; printf "%06x", i - 1 }
                     printf " %s", $i } printf "\n\n" }'
}
# n little-endian words counting up from $2 (hex), after a first word $3 $4.
words() {
  n=$1 v=$2; shift 2; out="$*"; i=1
  while [ $i -lt "$n" ]; do out="$out $(printf '%02X %02X' $((v % 256)) $((v / 256)))"; v=$((v + 1)); i=$((i + 1)); done
  echo "$out"
}
hdr_a="00 7F 00"
fixed_a="00 07 10 00 00 00 00 00 00 00 00 01 00 00 00"
read_a="$hdr_a 1A 14 $fixed_a 03 10 2C 01 00 00 00 00 64 00"
frames() {  # $1: yes to cut the format A word write into two segments
  pkt I "$read_a"
  pkt O "$read_a $(words 100 1 34 12)"
  pkt I "$hdr_a 1C 16 $fixed_a 03 10 32 00 00 00 00 00 DF FF 20 00"
  pkt O "$hdr_a 10 16 $fixed_a"
  if [ "$1" = yes ]; then
    pkt I "$hdr_a 1E 15 $fixed_a"
    pkt I "01 10 10 00 00 00 00 00 02 00 34 12 78 56"
  else
    pkt I "$hdr_a 1E 15 $fixed_a 01 10 10 00 00 00 00 00 02 00 34 12 78 56"
  fi
  pkt O "$hdr_a 10 15 $fixed_a"
  pkt I "16 00 00 05 01 00 04 00 00 01 02 00 0A 00 00 00 00 00 00 00 00 2D"
  pkt O "$hdr_a 2E 14 $fixed_a 01 10 02 01 00 00 00 00 0A 00 $(words 10 2 CD AB)"
  pkt I "1A 00 01 05 01 00 04 00 00 01 02 00 02 00 00 00 00 00 00 00 00 34 12 78 56 3E"
  pkt O "$hdr_a 10 15 $fixed_a"
  pkt I "17 00 01 05 01 00 02 00 00 03 25 00 01 00 00 00 00 00 00 00 00 01 4A"
  pkt O "$hdr_a 10 16 $fixed_a"
  # A corrupted check byte, then a reply one byte longer than the read asks for.
  pkt I "16 00 00 05 01 00 04 00 00 01 02 00 0A 00 00 00 00 00 00 00 00 2E"
  pkt O "$hdr_a 2D 14 $fixed_a 01 10 02 01 00 00 00 00 0A 00 $(words 10 2 CD AB) 00"
}
frames yes >"$work/tcp.txt"
frames no >"$work/udp.txt"
text2pcap -q -D -T 40000,9600 "$work/tcp.txt" "$work/tcp.pcapng" >/dev/null 2>&1
text2pcap -q -D -u 40001,9700 "$work/udp.txt" "$work/udp.pcapng" >/dev/null 2>&1

tshark -X lua_script:$lua -r "$work/tcp.pcapng" -V -O tarvik >"$work/tcp.out" 2>"$work/tcp.err"
tshark -X lua_script:$lua -o tarvik.udp_port:9700 -r "$work/udp.pcapng" -V -O tarvik >"$work/udp.out" 2>"$work/udp.err"

failed=0
expect() {  # $1: capture, $2: what it shows, $3: fixed string to find
  if grep -qF -- "$3" "$work/$1.out"; then return; fi
  echo "90-dissector: $1: $2 not decoded (no '$3')" >&2
  failed=1
}
for cap in tcp udp; do
  if grep -q "Dissector bug\|Lua Error" "$work/$cap.out" "$work/$cap.err"; then
    echo "90-dissector: $cap: the dissector failed:" >&2
    grep "Dissector bug\|Lua Error" "$work/$cap.out" "$work/$cap.err" >&2
    failed=1
  fi
  expect $cap "format A read" "request: A read area 2 words 300..399 (100)"
  expect $cap "format A read reply words" "Register 300: 0x1234 (4660)"
  expect $cap "last word of that reply" "Register 399: 0x0063 (99)"
  expect $cap "format A bit write masks" "AND mask: 0xffdf"
  expect $cap "format A bit write bit" "request: A bit write area 2 word 50 bit 5 = 1"
  expect $cap "format A word write values" "Register 17: 0x5678 (22136)"
  expect $cap "format B read" "request: B read station 1 type 4 words 258..267 (10)"
  expect $cap "format B read check byte" "Check byte: 0x2d [correct]"
  expect $cap "format B read reply words" "Register 258: 0xabcd (43981)"
  expect $cap "format B word write" "Register 259: 0x5678 (22136)"
  expect $cap "format B word write check byte" "Check byte: 0x3e [correct]"
  expect $cap "format B bit write" "request: B bit write station 1 type 2 word 50 bit 5 = 1"
  expect $cap "format B bit write check byte" "Check byte: 0x4a [correct]"
  expect $cap "bad check byte" "Check byte: 0x2e [incorrect, should be 0x2d]"
  expect $cap "bad check byte expert note" "Check byte does not match the byte sum"
done
# A datagram is one reply, refused for its length; on a stream the reply
# ends at the length its request expects and the extra byte answers nothing.
expect udp "refused reply length" "the driver refuses this reply"
expect tcp "stray reply byte" "No unanswered request for this reply"
# The cut word write is one message, reassembled from its two segments.
expect tcp "reassembled word write" "request: A word write area 0 words 16..17 (2)"

# Every known frame cut short, as request and as reply, and random bytes:
# the dissector must flag them, never fail itself.
grep -v '^[IO]$' "$work/udp.txt" | awk -v seed=1 '
  function emit(dir, n) { printf "%s\n%06x", dir, 0; for (j = 1; j <= n; j++) printf " %s", b[j]; printf "\n\n" }
  NF { for (i = 2; i <= NF; i++) b[++len] = $i; next }
  len { for (n = 1; n < len; n++) { emit("I", n); emit("O", n) } len = 0 }
  END { srand(seed); for (k = 0; k < 200; k++) { len = 1 + int(rand() * 80)
          for (j = 1; j <= len; j++) b[j] = sprintf("%02X", int(rand() * 256)); emit(k % 2 ? "I" : "O", len) } }' \
  >"$work/cut.txt"
for t in "-u 40003,9600" "-T 40003,9600"; do
  # shellcheck disable=SC2086
  text2pcap -q -D $t "$work/cut.txt" "$work/cut.pcapng" >/dev/null 2>&1
  tshark -X lua_script:$lua -r "$work/cut.pcapng" -V >"$work/cut.out" 2>&1
  if grep -q "Dissector bug\|Lua Error" "$work/cut.out"; then
    echo "90-dissector: cut or random frames ($t) made the dissector fail:" >&2
    grep -m 3 "Dissector bug\|Lua Error" "$work/cut.out" >&2
    failed=1
  fi
  case $t in -u*)  # datagrams stay cut; a stream joins the pieces up again
    grep -q "Frame too short" "$work/cut.out" || { echo "90-dissector: short frames not flagged" >&2; failed=1; } ;;
  esac
done

# Traffic of our own host and simulator, as tarvik-host trace prints it:
# every frame the driver built and every reply must decode cleanly.
host=build/tarvik-host
if [ -x "$host" ]; then
  for format in A B; do
    cat >"$work/$format.json" <<JSON
{ "host": "127.0.0.1", "port": 9600, "frameFormat": "$format", "maxBlockWords": 32,
  "variables": [ { "name": "counter", "type": 6, "address": "0", "count": 3 },
                 { "name": "lamps", "type": 0, "address": "0", "count": 4 } ] }
JSON
    "$host" trace --simulate --config "$work/$format.json" --count 4 --duration 10 >"$work/trace$format.txt" 2>&1 ||
      { cat "$work/trace$format.txt"; echo "90-dissector: tarvik-host trace failed" >&2; exit 1; }
    # A frame is a run of "  -> " lines, its reply a run of "  <- " lines.
    awk 'function flush() { if (n) { print dir
           for (i = 1; i <= n; i++) { if ((i - 1) % 16 == 0) { if (i > 1) printf "\n"; printf "%06x", i - 1 }
             printf " %s", b[i] } printf "\n\n" } n = 0 }
         /^  (->|<-) / { d = $1 == "->" ? "I" : "O"; if (!inhex || d != dir) { flush(); dir = d }
           inhex = 1; for (k = 2; k <= NF; k++) b[++n] = $k; next }
         { inhex = 0 }
         END { flush() }' "$work/trace$format.txt" >"$work/trace$format.hex"
    text2pcap -q -D -T 40002,9600 "$work/trace$format.hex" "$work/trace$format.pcapng" >/dev/null 2>&1
    tshark -X lua_script:$lua -r "$work/trace$format.pcapng" -V -O tarvik >"$work/trace$format.out" 2>&1
    expect trace$format "a read request of the driver" "request: $format read"
    expect trace$format "its reply's words" "Register 0: 0x"
    if grep -q "Dissector bug\|Lua Error\|incorrect\|refuses\|No unanswered" "$work/trace$format.out"; then
      echo "90-dissector: trace$format: driver traffic flagged:" >&2
      grep "Dissector bug\|Lua Error\|incorrect\|refuses\|No unanswered" "$work/trace$format.out" | head >&2
      failed=1
    fi
  done
else
  echo "90-dissector: $host not built; host and simulator traffic not checked"
fi

[ "$failed" -eq 0 ] || exit 1
echo "90-dissector: both formats decoded over TCP and UDP and in host traffic; bad check byte and refused reply flagged"
