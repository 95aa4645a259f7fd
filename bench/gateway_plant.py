#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A plant of N controllers of V variables each, polled every second against
one simulator process serving them all: tarvik-gateway (one process, a
private driver copy per controller) beside N tarvik-host bridges (a process
per controller), runs interleaved, with a bare subscriber of the same
messages as the floor. Prints PSS (all processes, /proc/PID/smaps_rollup),
CPU in cores, start to the first good value of every controller, and the
read-to-broker delay of the values (payload ts to arrival)."""
import argparse, json, os, signal, socket, statistics, subprocess, sys, tempfile, threading, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close(); return True
        except OSError:
            time.sleep(0.05)
    return False

def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"): total += int(line.split()[1])
        except OSError:
            pass
    return total

def cpu_s(pids):
    tick = os.sysconf("SC_CLK_TCK"); total = 0
    for p in pids:
        try:
            f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += (int(f[11]) + int(f[12])) / tick
        except OSError:
            pass
    return total

def variables(v):
    return [{"name": f"v{i}", "type": 6, "address": str(i)} for i in range(v)]

class Subscriber:
    """mosquitto_sub with arrival times; first good value per controller and delays."""
    def __init__(self, broker, topic):
        self.p = subprocess.Popen(["mosquitto_sub", "-p", str(broker), "-t", topic, "-v", "-R"],
                                  stdout=subprocess.PIPE, text=True)
        self.first, self.delays, self.lock = {}, [], threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
    def read(self):
        for line in self.p.stdout:
            now = time.time()
            topic, _, payload = line.partition(" ")
            if topic.endswith("/link") or "/metrics" in topic or topic.endswith("/status"): continue
            try: o = json.loads(payload)
            except ValueError: continue
            if not isinstance(o, dict) or o.get("quality") != "good" or not o.get("ts"): continue
            ctl = topic.split("/")[1]
            ts = time.mktime(time.strptime(o["ts"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone + float("0." + o["ts"][20:23])
            with self.lock:
                self.first.setdefault(ctl, now)
                self.delays.append(now - ts)
    def stop(self):
        self.p.terminate(); self.p.wait()

def run_gateway(args, ports, broker, tmp):
    plant = {"broker": f"127.0.0.1:{broker}", "prefix": "g", "defaults": {"pollIntervalMs": 1000},
             "controllers": [{"name": f"c{i}", "port": p, "variables": variables(args.variables)}
                             for i, p in enumerate(ports)]}
    path = os.path.join(tmp, "plant.json"); json.dump(plant, open(path, "w"))
    return [subprocess.Popen([args.gateway, "--config", path], stderr=subprocess.DEVNULL)], "g/#"

def run_bridges(args, ports, broker, tmp):
    procs = []
    for i, p in enumerate(ports):
        path = os.path.join(tmp, f"c{i}.json")
        json.dump({"port": p, "pollIntervalMs": 1000, "variables": variables(args.variables)}, open(path, "w"))
        procs.append(subprocess.Popen([args.host, "--config", path, "bridge", "--broker", f"127.0.0.1:{broker}",
                                       "--prefix", f"b/c{i}"], stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
    return procs, "b/#"

def measure(kind, starter, args, ports, broker, tmp):
    t0 = time.time()
    sub = Subscriber(broker, "g/#" if kind == "gateway" else "b/#")
    procs, _ = starter(args, ports, broker, tmp)
    while len(sub.first) < len(ports) and time.time() - t0 < 30: time.sleep(0.05)
    start_s = max(sub.first.values()) - t0 if len(sub.first) == len(ports) else float("nan")
    time.sleep(args.settle)
    pids = [p.pid for p in procs]
    c0, w0 = cpu_s(pids), time.time()
    sub_c0 = cpu_s([sub.p.pid])
    with sub.lock: sub.delays.clear()
    time.sleep(args.seconds)
    cores = (cpu_s(pids) - c0) / (time.time() - w0)
    floor = (cpu_s([sub.p.pid]) - sub_c0) / (time.time() - w0)
    pss = pss_kb(pids) / 1024
    with sub.lock: d = sorted(sub.delays)
    for p in procs: p.send_signal(signal.SIGTERM)
    for p in procs: p.wait()
    sub.stop()
    p99 = d[int(len(d) * 0.99)] if d else float("nan")
    return {"pss": pss, "cores": cores, "floor": floor, "start": start_s, "p99": p99, "max": d[-1] if d else float("nan")}

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--controllers", type=int, default=200)
    ap.add_argument("--variables", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=3)
    ap.add_argument("--no-bridges", action="store_true")
    args = ap.parse_args()
    args.gateway = os.path.join(args.build, "tarvik-gateway"); args.host = os.path.join(args.build, "tarvik-host")
    tmp = tempfile.mkdtemp()
    broker = free_port()
    open(os.path.join(tmp, "m.conf"), "w").write(f"listener {broker} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n")
    mq = subprocess.Popen(["/usr/sbin/mosquitto", "-c", os.path.join(tmp, "m.conf")], stderr=subprocess.DEVNULL)
    sim = subprocess.Popen([os.path.join(args.build, "tarvik-sim"), "--machine", "--controllers", str(args.controllers),
                            "--port", "0"], stdout=subprocess.PIPE, text=True)
    ports = [int(sim.stdout.readline().rsplit(":", 1)[1]) for _ in range(args.controllers)]
    wait_port(broker); wait_port(ports[-1])
    kinds = [("gateway", run_gateway)] + ([] if args.no_bridges else [("bridges", run_bridges)])
    results = {k: [] for k, _ in kinds}
    try:
        for _ in range(args.runs):
            for k, f in kinds:
                results[k].append(measure(k, f, args, ports, broker, tmp))
    finally:
        sim.terminate(); mq.terminate()
    print(f"| {args.controllers} controllers x {args.variables} variables, 1 s polling | median | min | max |")
    print("|---|---|---|---|")
    for k, rs in results.items():
        for field, unit in (("pss", "MB PSS"), ("cores", "cores"), ("floor", "cores, bare subscriber (floor)"),
                            ("start", "s to every controller's first value"), ("p99", "s read to broker, p99"),
                            ("max", "s read to broker, max")):
            xs = [r[field] for r in rs]
            print(f"| {k}: {unit} | {statistics.median(xs):.3f} | {min(xs):.3f} | {max(xs):.3f} |")

if __name__ == "__main__":
    main()
