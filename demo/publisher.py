#!/usr/bin/python3
"""Publishes synthetic call events for the demo: each call goes Trying, Ringing, maybe UpdateCLID,
Answered, maybe UpdateCLID again, then Terminated (some calls end unanswered), on a "trunks:" or
a "users:" channel of its own. The master is found through the Sentinel and found again after a
connection failure."""
import argparse
import heapq
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resp import Resp, RespError, masterAddress  # noqa: E402

BRANDS = {"1": ["11", "12"], "2": ["21"]}
CARRIERS = ["Carrier North", "Carrier South", "Carrier Fiber"]
DDI_PROVIDERS = ["DDI Iberia", "DDI Atlantic"]


def record(event, call, when):
    """The call event record as the platform publishes it."""
    rec = {
        "Event": event,
        "Time": int(when),
        "ID": call["ID"],
        "Call-ID": call["Call-ID"],
        "Brand": call["Brand"],
        "Company": call["Company"],
        "Direction": call["Direction"],
        "Party": call["Party"],
        "Owner": call["Owner"],
        "Caller": call["Caller"],
        "Callee": call["Callee"],
        "Carrier": call["Carrier"],
        "DdiProvider": call["DdiProvider"],
    }
    return json.dumps(rec, separators=(",", ":"))


def channelOf(call):
    if call["kind"] == "trunks":
        return "trunks:%s:%s" % (call["Brand"], call["Call-ID"])
    return "users:%s:%s" % (call["Company"], call["Call-ID"])


def number(rng):
    return "+34 6%02d %03d %03d" % (rng.randrange(100), rng.randrange(1000), rng.randrange(1000))


class CallFactory:
    def __init__(self, rng):
        self.rng_ = rng
        self.next_ = 1000

    def make(self):
        rng = self.rng_
        self.next_ += 1
        brand = rng.choice(sorted(BRANDS))
        inbound = rng.random() < 0.6
        caller, callee = number(rng), "%d" % rng.randrange(100, 300)
        if not inbound:
            caller, callee = callee, caller
        return {
            "kind": rng.choice(["trunks", "users"]),
            "ID": str(self.next_),
            "Call-ID": "%032x@demo" % rng.getrandbits(128),
            "Brand": brand,
            "Company": rng.choice(BRANDS[brand]),
            "Direction": "inbound" if inbound else "outbound",
            "Party": callee,
            "Owner": "ext %s" % (callee if inbound else caller),
            "Caller": caller,
            "Callee": callee,
            "Carrier": rng.choice(CARRIERS),
            "DdiProvider": rng.choice(DDI_PROVIDERS) if inbound else "",
        }

    def lifecycle(self, start):
        """The steps after Trying, as (seconds after start, event, party change or None)."""
        rng = self.rng_
        t = rng.uniform(0.5, 2.0)
        steps = [(t, "Ringing", None)]
        if rng.random() < 0.2:
            steps.append((t + rng.uniform(2, 6), "Terminated", None))
        else:
            t += rng.uniform(1, 5)
            if rng.random() < 0.4:
                steps.append((t, "UpdateCLID", "%d" % rng.randrange(300, 400)))
                t += rng.uniform(0.5, 2)
            steps.append((t, "Answered", None))
            t += rng.uniform(5, 40)
            if rng.random() < 0.3:
                steps.append((t, "UpdateCLID", number(rng)))
                t += rng.uniform(2, 10)
            steps.append((t, "Terminated", None))
        return [(start + dt, ev, party) for dt, ev, party in steps]


class Publisher:
    def __init__(self, sentinel, master):
        self.sentinel_ = sentinel
        self.master_ = master
        self.conn_ = None

    def publish(self, channel, payload):
        """Publishes once; on failure drops the connection so the next call finds the master again."""
        try:
            if self.conn_ is None:
                host, port = masterAddress(self.sentinel_[0], self.sentinel_[1], self.master_)
                self.conn_ = Resp(host, port)
            self.conn_.command("PUBLISH", channel, payload)
            return True
        except (OSError, RespError) as e:
            print("publisher: %s" % e, file=sys.stderr, flush=True)
            if self.conn_ is not None:
                self.conn_.close()
                self.conn_ = None
            return False


def run(pub, rate, target, rng, verbose):
    factory = CallFactory(rng)
    pending = []  # heap of (due time, seq, call, event, party)
    active = 0
    seq = 0
    interval = 1.0 / rate
    while True:
        now = time.time()
        if pending and pending[0][0] <= now:
            _, _, call, event, party = heapq.heappop(pending)
            if party is not None:
                call["Party"] = party
            if event == "Terminated":
                active -= 1
        elif active < target:
            call, event = factory.make(), "Trying"
            active += 1
            for due, ev, party in factory.lifecycle(now):
                seq += 1
                heapq.heappush(pending, (due, seq, call, ev, party))
        else:
            time.sleep(min(interval, max(0.0, pending[0][0] - now)))
            continue
        channel = channelOf(call)
        if pub.publish(channel, record(event, call, now)) and verbose:
            print("%s %s" % (event, channel), flush=True)
        time.sleep(interval)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sentinel", default="127.0.0.1:26379", help="host:port of the Sentinel")
    ap.add_argument("--master", default="demo-master", help="master name known to the Sentinel")
    ap.add_argument("--rate", type=float, default=4.0, help="events per second at most")
    ap.add_argument("--calls", type=int, default=12, help="calls in progress to keep up")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if args.rate <= 0 or args.calls <= 0:
        ap.error("--rate and --calls must be positive")
    host, _, port = args.sentinel.rpartition(":")
    try:
        run(Publisher((host, int(port)), args.master), args.rate, args.calls,
            random.Random(args.seed), args.verbose)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
