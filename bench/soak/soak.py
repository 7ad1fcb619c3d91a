#!/usr/bin/env python3
"""Soak run of the segmented stream: `welmo-cli serve --segmented` on one film, pinned to some cores,
played through by a player that fetches the playlist, the init segment and the segments in order as
a receiver does, faster than real time, with seeks to random places and back. Every second it
records the size of the temporary folder, the server's resident memory and its open descriptors.

It checks what a long stream must keep: the folder never above the bound; memory and descriptors at
the end within 10 % of their value after the first minute; no segment answered 5xx but the bounded
503 while a restart catches up; the playlist and every segment's times on one timeline across all
seeks. Prints a summary (and writes it as JSON with --summary); exits 1 when a check fails.
"""

import argparse
import csv
import http.client
import json
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
DEFAULT_BOUND = 2048 * MIB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def boxes(data, start=0, end=None):
    """The top-level boxes of data[start:end]: (type, payload start, payload end)."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        header = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, at + 8)[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            break
        yield kind.decode("latin-1"), at + header, at + size
        at += size


def child(data, start, end, kind):
    for k, s, e in boxes(data, start, end):
        if k == kind:
            return s, e
    return None


def track_timescales(init):
    """track id -> (handler, timescale), from the init segment's moov."""
    tracks = {}
    moov = child(init, 0, len(init), "moov")
    for kind, s, e in boxes(init, *moov):
        if kind != "trak":
            continue
        tkhd = child(init, s, e, "tkhd")
        version = init[tkhd[0]]
        track_id = struct.unpack_from(">I", init, tkhd[0] + (20 if version == 1 else 12))[0]
        mdia = child(init, s, e, "mdia")
        mdhd = child(init, *mdia, "mdhd")
        version = init[mdhd[0]]
        timescale = struct.unpack_from(">I", init, mdhd[0] + (20 if version == 1 else 12))[0]
        hdlr = child(init, *mdia, "hdlr")
        handler = init[hdlr[0] + 8:hdlr[0] + 12].decode("latin-1")
        tracks[track_id] = (handler, timescale)
    return tracks


def decode_times(segment, tracks):
    """handler -> the first fragment's base media decode time in seconds, per track."""
    times = {}
    for kind, s, e in boxes(segment):
        if kind != "moof":
            continue
        for k, ts, te in boxes(segment, s, e):
            if k != "traf":
                continue
            tfhd = child(segment, ts, te, "tfhd")
            track_id = struct.unpack_from(">I", segment, tfhd[0] + 4)[0]
            tfdt = child(segment, ts, te, "tfdt")
            if tfdt is None or track_id not in tracks:
                continue
            version = segment[tfdt[0]]
            base = (struct.unpack_from(">Q", segment, tfdt[0] + 4)[0] if version == 1
                    else struct.unpack_from(">I", segment, tfdt[0] + 4)[0])
            handler, timescale = tracks[track_id]
            times.setdefault(handler, base / timescale)
    return times


class Sampler(threading.Thread):
    def __init__(self, pid, folder, period=1.0):
        super().__init__(daemon=True)
        self.pid, self.folder, self.period = pid, folder, period
        self.rows = []  # (seconds, folder bytes, rss KiB, fds, position)
        self.position = 0
        self.start_time = time.monotonic()
        self.done = threading.Event()

    def sample(self):
        total = 0
        for root, _, files in os.walk(self.folder):
            for name in files:
                try:
                    total += os.lstat(os.path.join(root, name)).st_size
                except FileNotFoundError:
                    pass  # a part renamed or a segment dropped meanwhile
        rss = 0
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        except (FileNotFoundError, ProcessLookupError):
            return
        self.rows.append((time.monotonic() - self.start_time, total, rss, fds, self.position))

    def run(self):
        while not self.done.wait(self.period):
            self.sample()

    def at(self, seconds):
        for row in self.rows:
            if row[0] >= seconds:
                return row
        return self.rows[-1] if self.rows else None


class Player:
    def __init__(self, port, base, speed, retries):
        self.port, self.base, self.speed, self.retries = port, base, speed, retries
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.statuses = {}
        self.busy_after_seek = 0   # 503 on the first segment after a jump
        self.busy_elsewhere = 0
        self.errors = []           # 5xx other than 503, and failed fetches
        self.off_timeline = []
        self.fetched = 0
        self.fetched_bytes = 0

    def get(self, name):
        for attempt in range(2):
            try:
                self.connection.request("GET", self.base + name)
                response = self.connection.getresponse()
                return response.status, response.read()
            except (http.client.HTTPException, OSError):
                self.connection.close()
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                if attempt == 1:
                    raise
        return 0, b""

    def segment(self, index, after_seek):
        """Fetches one segment as a player does, again on 503; its latency in seconds."""
        name = f"segment-{index:05d}.m4s"
        started = time.monotonic()
        for _ in range(self.retries):
            status, body = self.get(name)
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if status == 200:
                self.fetched += 1
                self.fetched_bytes += len(body)
                return time.monotonic() - started, body
            if status == 503:
                if after_seek:
                    self.busy_after_seek += 1
                else:
                    self.busy_elsewhere += 1
                continue
            self.errors.append(f"{name}: {status}")
            return time.monotonic() - started, None
        self.errors.append(f"{name}: still 503 after {self.retries} tries")
        return time.monotonic() - started, None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("film")
    parser.add_argument("--cli", required=True, help="the welmo-cli to run")
    parser.add_argument("--cores", default="0-3", help="taskset's list of cores for the server")
    parser.add_argument("--speed", type=float, default=20.0, help="how many times faster than real time it plays")
    parser.add_argument("--seeks", type=int, default=20)
    parser.add_argument("--seek-play", type=int, default=3, help="segments played at each place sought")
    parser.add_argument("--cache-mib", type=int, help="--segment-cache-mib for the server")
    parser.add_argument("--seed", type=int, default=27)
    parser.add_argument("--samples", help="write the samples there (CSV)")
    parser.add_argument("--summary", help="write the summary there (JSON)")
    args = parser.parse_args()
    random.seed(args.seed)

    tmp = tempfile.mkdtemp(prefix="welmo-soak-")
    bound = args.cache_mib * MIB if args.cache_mib else min(DEFAULT_BOUND, shutil.disk_usage(tmp).free // 4)
    port = free_port()
    command = ["taskset", "-c", args.cores, args.cli, "serve", args.film, "--segmented", "--host", "127.0.0.1",
               "--port", str(port)]
    if args.cache_mib:
        command += ["--segment-cache-mib", str(args.cache_mib)]
    server = subprocess.Popen(command, env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    playlist_url = None
    for line in server.stdout:
        if line.startswith("playlist: "):
            playlist_url = line.split(": ", 1)[1].strip()
            break
    if playlist_url is None:
        print("the server printed no playlist:", server.stderr.read(), file=sys.stderr)
        return 2
    base = playlist_url[playlist_url.index("/", len("http://")):playlist_url.rindex("/") + 1]

    sampler = Sampler(server.pid, tmp)
    sampler.start()
    player = Player(port, base, args.speed, retries=30)
    status, playlist = player.get("playlist.m3u8")
    durations = [float(line[8:].rstrip(",")) for line in playlist.decode().splitlines() if line.startswith("#EXTINF:")]
    starts = [0.0]
    for duration in durations:
        starts.append(starts[-1] + duration)
    count = len(durations)
    status, init = player.get("init.mp4")
    tracks = track_timescales(init)
    frame = 1 / 25

    # The places it jumps from, spread over the film, and where to.
    jumps = {int((k + 0.5) * count / args.seeks): random.randrange(count) for k in range(args.seeks)}
    offsets = {}
    jump_latency, back_latency = [], []
    playlists_changed = 0
    clock = time.monotonic()
    began = clock

    def play(index, after_seek):
        nonlocal clock
        sampler.position = index
        latency, body = player.segment(index, after_seek)
        if body is not None:
            times = decode_times(body, tracks)
            for handler, tolerance in (("vide", frame + 1e-3), ("soun", 0.050)):
                if handler not in times:
                    continue
                offset = times[handler] - starts[index]
                first = offsets.setdefault(handler, offset)
                if abs(offset - first) > tolerance:
                    player.off_timeline.append(f"segment {index} {handler} at {times[handler]:.3f}, "
                                               f"playlist {starts[index]:.3f}")
        # The receiver plays it, faster than real time, while the next is fetched.
        clock = max(clock + durations[index] / args.speed, time.monotonic())
        time.sleep(max(0.0, clock - time.monotonic()))
        return latency

    index = 0
    while index < count:
        play(index, False)
        if index in jumps:
            target = jumps.pop(index)
            clock = time.monotonic()
            jump_latency.append(play(target, True))
            for step in range(1, args.seek_play):
                if target + step < count:
                    play(target + step, False)
            clock = time.monotonic()
            if index + 1 < count:
                back_latency.append(play(index + 1, True))
                index += 1
            _, again = player.get("playlist.m3u8")
            playlists_changed += again != playlist
        index += 1
    wall = time.monotonic() - began

    sampler.sample()
    sampler.done.set()
    sampler.join()
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()
    left = sum(len(files) for _, _, files in os.walk(tmp))
    shutil.rmtree(tmp, ignore_errors=True)

    rows = sampler.rows
    if args.samples:
        with open(args.samples, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["seconds", "folder_bytes", "rss_kib", "fds", "segment"])
            writer.writerows(rows)
    minute = sampler.at(60.0)
    end = rows[-1]
    most = max(row[1] for row in rows)
    summary = {
        "film": args.film,
        "segments": count,
        "film_seconds": round(starts[-1], 1),
        "wall_seconds": round(wall, 1),
        "times_real_time": round(starts[-1] / wall, 2),
        "fetched_segments": player.fetched,
        "fetched_gib": round(player.fetched_bytes / 1024**3, 2),
        "bound_mib": round(bound / MIB, 1),
        "folder_max_mib": round(most / MIB, 1),
        "samples_above_bound": sum(1 for row in rows if row[1] > bound),
        "rss_mib_after_1_min": round(minute[2] / 1024, 1),
        "rss_mib_at_end": round(end[2] / 1024, 1),
        "rss_max_mib": round(max(row[2] for row in rows) / 1024, 1),
        "fds_after_1_min": minute[3],
        "fds_at_end": end[3],
        "fds_max": max(row[3] for row in rows),
        "statuses": player.statuses,
        "busy_503_after_a_seek": player.busy_after_seek,
        "busy_503_elsewhere": player.busy_elsewhere,
        "errors": player.errors[:20],
        "seeks": len(jump_latency),
        "seek_first_segment_seconds_median": round(statistics.median(jump_latency), 2) if jump_latency else None,
        "seek_first_segment_seconds_max": round(max(jump_latency), 2) if jump_latency else None,
        "back_first_segment_seconds_median": round(statistics.median(back_latency), 2) if back_latency else None,
        "back_first_segment_seconds_max": round(max(back_latency), 2) if back_latency else None,
        "off_timeline": player.off_timeline[:20],
        "playlist_changed": playlists_changed,
        "files_left_after_exit": left,
        "server_exit": server.returncode,
    }
    checks = {
        "folder never above the bound": summary["samples_above_bound"] == 0,
        "memory at the end within 10 % of the first minute": abs(end[2] - minute[2]) <= 0.10 * minute[2],
        "descriptors at the end within 10 % of the first minute": abs(end[3] - minute[3]) <= 0.10 * minute[3],
        "no 5xx but the 503 after a seek": not player.errors and player.busy_elsewhere == 0,
        "one timeline across all seeks": not player.off_timeline and playlists_changed == 0,
        "nothing left behind": left == 0 and server.returncode == 0,
    }
    summary["checks"] = checks
    if args.summary:
        with open(args.summary, "w") as out:
            json.dump(summary, out, indent=2)
    for key, value in summary.items():
        if key != "checks":
            print(f"{key}: {value}")
    for name, ok in checks.items():
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
    return 0 if all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
