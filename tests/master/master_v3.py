#!/usr/bin/env python3
"""A scripted VDA 5050 3.0 master control over MQTT.

usage: master_v3.py --agent PATH --schemas DIR [--scenarios FILE] [--only NAME]... [--record DIR]

Starts its own Mosquitto (127.0.0.1, a free port, set_tcp_nodelay), then for each
scenario of FILE (default: scenarios_v3.py beside this file) its own
`mission-agent --protocol 3.0 --broker ...` with a serial number of the scenario's
own, and runs the scenario's rows against it (scenarios_v3.py says what a row is).
Every message seen on the vehicle's topics and every message the master sends is
validated against DIR/<topic>.schema (the 3.0.0 schemas as published, through
tools/vda5050_validate.py) and must carry version "3.0.0", the vehicle's
manufacturer and serial and a millisecond timestamp. Agents and the broker are
stopped by their process ids, also when a row fails.

--record DIR: every scenario's messages as DIR/<scenario>.jsonl (received) and
DIR/<scenario>.sent.jsonl (sent), one {"topic": ..., "payload": {...}} line each,
the layout tools/vda5050_validate.py reads; the agent's stderr as DIR/<scenario>.err.

Prints one line per scenario, the failures with the messages that came closest,
and the count validated. Exit 0 when every scenario passes, 1 when one fails,
2 on bad usage or when the broker or an agent cannot start.
"""

import sys
sys.dont_write_bytecode = True  # nothing written into the checkout

import argparse
import ctypes
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

try:
    import paho.mqtt.client as mqtt
except ImportError:  # pragma: no cover
    sys.stderr.write("master_v3.py: needs python3-paho-mqtt (apt-get install python3-paho-mqtt)\n")
    sys.exit(2)
import vda5050_validate  # noqa: E402  (tools/, beside the checkout's other tools)

MANUFACTURER = "acme"
INTERFACE = "uagv"
VERSION = "3.0.0"
MILLISECONDS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
VEHICLE_TOPICS = ("state", "connection", "factsheet", "visualization")
MASTER_TOPICS = ("order", "instantActions")


class Failure(Exception):
    pass


# ---- processes ----

def _die_with_parent():
    # The child is killed by the kernel if this process dies first (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def stop_process(proc, sig=signal.SIGTERM, grace=5.0):
    """Signals the child by its own pid, SIGKILL after `grace` s; reaps it. Idempotent."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """Mosquitto on 127.0.0.1 with a port and a configuration of its own."""

    def __init__(self, work):
        self.port = free_port()
        self.dir = os.path.join(work, "broker")
        os.makedirs(self.dir)
        self.proc = None

    def start(self, ready_within=10.0):
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "set_tcp_nodelay true\nmax_queued_messages 100000\nlog_dest stderr\n"
                    "log_type error\nlog_type warning\nlog_type notice\n" % self.port)
            if os.geteuid() == 0:
                f.write("user root\n")
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.log = open(os.path.join(self.dir, "mosquitto.log"), "wb")
        self.proc = subprocess.Popen([exe, "-c", conf], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + ready_within
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("mosquitto exited at start:\n" + self.log_text())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("mosquitto did not accept connections in time:\n" + self.log_text())
            time.sleep(0.01)

    def log_text(self):
        with open(os.path.join(self.dir, "mosquitto.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        stop_process(self.proc)
        if self.proc is not None:
            self.log.close()
        self.proc = None

    @property
    def uri(self):
        return "tcp://127.0.0.1:%d" % self.port


# ---- conditions ----

MATCHERS = ("eq", "len", "re", "in", "absent", "present", "has", "not")
_MISSING = object()


def lookup(message, path):
    """The value at `path` ("a.b", "list[3]", "list[key=value]" for the first element
    whose key is value), or _MISSING."""
    value = message
    for part in path.split("."):
        match = re.fullmatch(r"([^\[\]]+)((?:\[[^\]]*\])*)", part)
        if not match:
            raise Failure("bad path %r" % path)
        name, selectors = match.group(1), re.findall(r"\[([^\]]*)\]", match.group(2))
        if not isinstance(value, dict) or name not in value:
            return _MISSING
        value = value[name]
        for sel in selectors:
            if not isinstance(value, list):
                return _MISSING
            if "=" in sel:
                key, want = sel.split("=", 1)
                found = [e for e in value if isinstance(e, dict) and str(e.get(key)) == want]
                if not found:
                    return _MISSING
                value = found[0]
            else:
                index = int(sel)
                if index >= len(value):
                    return _MISSING
                value = value[index]
    return value


def is_matcher(want):
    return isinstance(want, dict) and len(want) == 1 and next(iter(want)) in MATCHERS


def matches(value, want):
    """Whether `value` (possibly _MISSING) satisfies `want` (a value or a matcher)."""
    if not is_matcher(want):
        return value is not _MISSING and value == want
    op, arg = next(iter(want.items()))
    if op == "absent":
        return (value is _MISSING) == bool(arg)
    if op == "present":
        return (value is not _MISSING) == bool(arg)
    if op == "not":
        return not matches(value, arg)
    if value is _MISSING:
        return False
    if op == "eq":
        return value == arg
    if op == "len":
        return isinstance(value, (list, dict, str)) and matches(len(value), arg)
    if op == "re":
        return isinstance(value, str) and re.search(arg, value) is not None
    if op == "in":
        return value in arg
    # has: an element of the list satisfying every condition of `arg`.
    return isinstance(value, list) and any(satisfies(e, arg) for e in value)


def satisfies(message, where):
    return all(matches(lookup(message, path), want) for path, want in where.items())


def unmet(message, where):
    return ["%s: %s (saw %s)" % (path, json.dumps(want), "nothing" if (v := lookup(message, path)) is _MISSING
                                 else _short(json.dumps(v)))
            for path, want in where.items() if not matches(lookup(message, path), want)]


def _short(text, limit=160):
    return text if len(text) <= limit else text[:limit] + "..."


# ---- one scenario ----

def now_ms():
    t = datetime.now(timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


class Inbox:
    """Messages on one subscription, in arrival order. Thread-safe (a lock over `messages`)."""

    def __init__(self):
        self.cond = threading.Condition()
        self.messages = []  # dicts: topic (last level), payload, retained, at

    def add(self, msg):
        with self.cond:
            self.messages.append(msg)
            self.cond.notify_all()

    def wait_for(self, pred, start, timeout):
        """The first message from index `start` on that satisfies `pred`, or None after `timeout` s."""
        deadline = time.monotonic() + timeout
        seen = start
        with self.cond:
            while True:
                for i in range(seen, len(self.messages)):
                    if pred(self.messages[i]):
                        return self.messages[i]
                seen = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def since(self, start):
        with self.cond:
            return list(self.messages[start:])

    def __len__(self):
        with self.cond:
            return len(self.messages)


def make_client(broker, client_id, topics, inbox):
    client = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
    subscribed = threading.Event()

    def on_connect(c, _userdata, _flags, rc):
        if rc == 0:
            c.subscribe([(t, 1) for t in topics])

    def on_message(_c, _userdata, m):
        if m.topic.rsplit("/", 1)[-1] in MASTER_TOPICS:
            return  # the master's own messages (recorded as sent)
        try:
            payload = json.loads(m.payload.decode("utf-8"))
        except ValueError:
            payload = {"unreadable": m.payload.decode("utf-8", "replace")}
        inbox.add({"topic": m.topic.rsplit("/", 1)[-1], "full_topic": m.topic, "payload": payload,
                   "retained": bool(m.retain), "at": time.monotonic()})

    client.on_connect = on_connect
    client.on_message = on_message
    client.on_subscribe = lambda *_: subscribed.set()
    client.connect("127.0.0.1", broker.port, keepalive=30)
    client.loop_start()
    if not subscribed.wait(5):
        client.loop_stop()
        raise RuntimeError("the master could not subscribe on the broker")
    return client


def close_client(client):
    client.disconnect()
    client.loop_stop()


class Run:
    """One scenario against its own agent."""

    def __init__(self, scenario, args, broker, work, checker):
        self.scenario = scenario
        self.name = scenario["name"]
        self.serial = re.sub(r"[^A-Za-z0-9_.:-]", "-", self.name)[:40]
        self.prefix = "%s/v3/%s/%s/" % (INTERFACE, MANUFACTURER, self.serial)
        self.args = args
        self.broker = broker
        self.work = work
        self.checker = checker
        self.inbox = Inbox()
        self.sent = []
        self.header_ids = {}
        self.cursor = 0
        self.agent = None
        self.problems = []

    def start_agent(self):
        self.err_path = os.path.join(self.work, self.serial + ".err")
        # The scenario's "agent" options, the timing ones in place of these.
        options = {"--edge-ms": "50", "--action-ms": "20"}
        extra = list(self.scenario.get("agent", []))
        for flag in list(options):
            if flag in extra:
                del options[flag]
        command = [self.args.agent, "--broker", self.broker.uri, "--protocol", "3.0",
                   "--manufacturer", MANUFACTURER, "--serial", self.serial, "--map-dir",
                   os.path.join(self.work, "maps-" + self.serial)]
        command += [x for pair in options.items() for x in pair] + extra
        with open(self.err_path, "wb") as err:
            self.agent = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=err, preexec_fn=_die_with_parent)

    def agent_err(self):
        if self.agent is None:
            return ""
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def run(self):
        # Every major version's topics of this vehicle: a message under v2 fails the scenario.
        any_major = "%s/+/%s/%s/#" % (INTERFACE, MANUFACTURER, self.serial)
        client = self.client = make_client(self.broker, "master-" + self.serial, [any_major], self.inbox)
        try:
            self.start_agent()
            for number, row in enumerate(self.scenario["rows"], 1):
                try:
                    self.row(row)
                except Failure as e:
                    raise Failure("row %d %s: %s" % (number, describe(row), e)) from None
        finally:
            stop_process(self.agent)
            if self.agent is not None:
                self.agent.stdin.close()
            close_client(client)
        return self.inbox.since(0)

    # -- rows --

    def row(self, row):
        kinds = [k for k in ("publish", "expect", "retained", "signal", "exits", "local", "wait") if k in row]
        if len(kinds) != 1:
            raise Failure("a row is one of publish, expect, retained, signal, exits, local, wait")
        getattr(self, "do_" + kinds[0])(row)

    def do_publish(self, row):
        topic = row["publish"]
        if topic not in MASTER_TOPICS:
            raise Failure("the master publishes only on %s" % ", ".join(MASTER_TOPICS))
        self.header_ids[topic] = self.header_ids.get(topic, 0) + 1
        message = {"headerId": self.header_ids[topic], "timestamp": now_ms(), "version": VERSION,
                   "manufacturer": MANUFACTURER, "serialNumber": self.serial}
        message.update(row["message"])
        self.sent.append({"topic": topic, "payload": message, "invalid": bool(row.get("invalid"))})
        self.cursor = len(self.inbox)
        # QoS 1, acknowledged by the broker before the next row runs.
        result = self.client.publish(self.prefix + topic, json.dumps(message), qos=1, retain=False)
        result.wait_for_publish(5)
        if not result.is_published():
            raise Failure("the broker did not acknowledge the %s in 5 s" % topic)

    def do_expect(self, row):
        topic, within, where = row["expect"], float(row.get("within", 5)), row.get("where", {})
        pred = lambda m: m["topic"] == topic and satisfies(m["payload"], where)  # noqa: E731
        found = self.inbox.wait_for(pred, self.cursor, within)
        if row.get("none"):
            if found is not None:
                raise Failure("a %s satisfied the conditions: %s" % (topic, _short(json.dumps(found["payload"]), 400)))
            return
        if found is None:
            raise Failure(self.closest(topic, where, within))

    def do_retained(self, row):
        topic, within, where = row["retained"], float(row.get("within", 3)), row.get("where", {})
        box = Inbox()
        reader = make_client(self.broker, "master-retained-" + self.serial, [self.prefix + topic], box)
        try:
            found = box.wait_for(lambda m: m["retained"], 0, within)
        finally:
            close_client(reader)
        if found is None:
            raise Failure("no retained %s within %.1f s" % (topic, within))
        problems = unmet(found["payload"], where)
        if problems:
            raise Failure("the retained %s does not satisfy: %s" % (topic, "; ".join(problems)))

    def do_signal(self, row):
        sig = getattr(signal, row["signal"])
        self.cursor = len(self.inbox)
        self.agent.send_signal(sig)  # by the agent's own pid
        try:
            status = self.agent.wait(float(row.get("within", 5)))
        except subprocess.TimeoutExpired:
            raise Failure("the agent did not exit") from None
        if "exit" in row and status != row["exit"]:
            raise Failure("the agent exited with %s, expected %s" % (status, row["exit"]))

    def do_exits(self, row):
        try:
            status = self.agent.wait(float(row.get("within", 5)))
        except subprocess.TimeoutExpired:
            raise Failure("the agent did not exit by itself") from None
        if status != row["exits"]:
            raise Failure("the agent exited with %s, expected %s" % (status, row["exits"]))

    def do_local(self, row):
        self.cursor = len(self.inbox)
        line = json.dumps({"topic": "local", "payload": {"command": row["local"]}}) + "\n"
        self.agent.stdin.write(line.encode("utf-8"))
        self.agent.stdin.flush()

    def do_wait(self, row):
        time.sleep(float(row["wait"]))

    def closest(self, topic, where, within):
        seen = [m for m in self.inbox.since(self.cursor) if m["topic"] == topic]
        if not seen:
            return "no %s within %.1f s" % (topic, within)
        best = min(seen, key=lambda m: len(unmet(m["payload"], where)))
        return "no %s within %.1f s satisfied the conditions (%d seen); the closest, the %s one, lacks: %s" % (
            topic, within, len(seen), "last" if best is seen[-1] else "earlier", "; ".join(unmet(best["payload"], where)))

    # -- what every message must be --

    def check_messages(self, received):
        problems = []
        before = self.checker.failures
        for number, m in enumerate(received, 1):
            where = "%s: received %d (%s)" % (self.name, number, m["topic"])
            p = m["payload"]
            if not m["full_topic"].startswith(self.prefix) or m["topic"] not in VEHICLE_TOPICS:
                problems.append("%s: not a vehicle topic under %s" % (where, self.prefix))
                continue
            self.checker.check(where, m["topic"], p)
            if not isinstance(p, dict):
                continue
            for key, want in (("version", VERSION), ("manufacturer", MANUFACTURER), ("serialNumber", self.serial)):
                if p.get(key) != want:
                    problems.append("%s: %s is %r, not %r" % (where, key, p.get(key), want))
            if not MILLISECONDS.match(str(p.get("timestamp"))):
                problems.append("%s: timestamp %r is not YYYY-MM-DDTHH:mm:ss.fffZ" % (where, p.get("timestamp")))
        for number, m in enumerate(self.sent, 1):
            where = "%s: sent %d (%s)" % (self.name, number, m["topic"])
            if not m["invalid"]:
                self.checker.check(where, m["topic"], m["payload"])
            elif not any(True for _ in self.checker.validator(self.checker.schema_dir, m["topic"]).iter_errors(
                    m["payload"])):
                problems.append("%s: marked invalid, but the 3.0.0 schema takes it" % where)
        if self.checker.failures > before:
            problems.append("%d messages failed the 3.0.0 schemas (listed above)" % (self.checker.failures - before))
        return problems


def describe(row):
    return "(" + _short(json.dumps(row, separators=(",", ":")), 100) + ")"


def load_scenarios(path):
    spec = importlib.util.spec_from_file_location("scenarios", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.SCENARIOS


def main():
    parser = argparse.ArgumentParser(description="A scripted VDA 5050 3.0 master control over MQTT.")
    parser.add_argument("--agent", required=True, help="the mission-agent program")
    parser.add_argument("--schemas", required=True, help="the 3.0.0 schema folder (<topic>.schema)")
    parser.add_argument("--scenarios", default=os.path.join(HERE, "scenarios_v3.py"))
    parser.add_argument("--only", action="append", metavar="NAME", help="run only this scenario (repeatable)")
    parser.add_argument("--record", metavar="DIR", help="write each scenario's messages there")
    args = parser.parse_args()
    if not os.access(args.agent, os.X_OK):
        parser.error("no program %s" % args.agent)
    if not os.path.isfile(os.path.join(args.schemas, "state.schema")):
        parser.error("no state.schema in %s" % args.schemas)
    scenarios = load_scenarios(args.scenarios)
    names = [s["name"] for s in scenarios]
    if len(set(names)) != len(names):
        parser.error("two scenarios share a name")
    if args.only:
        unknown = set(args.only) - set(names)
        if unknown:
            parser.error("no scenario %s" % ", ".join(sorted(unknown)))
        scenarios = [s for s in scenarios if s["name"] in args.only]

    checker = vda5050_validate.Checker(args.schemas, None)
    work = tempfile.mkdtemp(prefix="master-v3-")
    broker = Broker(work)
    failed = 0
    try:
        try:
            broker.start()
        except RuntimeError as e:
            sys.stderr.write("master_v3.py: %s\n" % e)
            return 2
        for scenario in scenarios:
            run = Run(scenario, args, broker, work, checker)
            started = time.monotonic()
            problems = []
            received = []
            try:
                received = run.run()
            except Failure as e:
                problems.append(str(e))
            except OSError as e:
                sys.stderr.write("master_v3.py: %s: cannot run the agent: %s\n" % (run.name, e))
                return 2
            if not received:
                received = run.inbox.since(0)
            problems += run.check_messages(received)
            if args.record:
                write_record(args.record, run, received)
            status = "FAIL" if problems else "ok"
            print("%-4s %-32s %3d received, %2d sent, %.1f s" % (
                status, run.name, len(received), len(run.sent), time.monotonic() - started))
            if problems:
                failed += 1
                for p in problems:
                    print("     " + p)
                err = run.agent_err().strip()
                if err:
                    print("     the agent's stderr:\n       " + "\n       ".join(err.splitlines()[-15:]))
    finally:
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("validated %d messages against %s, %d failed" % (checker.count, os.path.basename(
        os.path.normpath(args.schemas)), checker.failures))
    print("%d of %d scenarios passed" % (len(scenarios) - failed, len(scenarios)))
    return 1 if failed else 0


def write_record(directory, run, received):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, run.serial + ".jsonl"), "w", encoding="utf-8") as f:
        for m in received:
            f.write(json.dumps({"topic": m["topic"], "payload": m["payload"]}) + "\n")
    with open(os.path.join(directory, run.serial + ".sent.jsonl"), "w", encoding="utf-8") as f:
        for m in run.sent:
            if not m["invalid"]:
                f.write(json.dumps({"topic": m["topic"], "payload": m["payload"]}) + "\n")
    with open(os.path.join(directory, run.serial + ".err"), "w", encoding="utf-8") as f:
        f.write(run.agent_err())


if __name__ == "__main__":
    sys.exit(main())
