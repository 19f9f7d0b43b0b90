#!/usr/bin/env python3
"""The catalogue's injection campaign (make sifting).

Recordings from cv_mkwu --guppi with single pulses (random DMs across the
range, widths, strengths from the detection edge to strong, some just after
a transform boundary) and one pulse train each (random period), plus
noise-only recordings; split by cv_split; every work unit searched twice in
separate folders (two hosts, each planning its own FFTs); each pair compared
by cv_validate; both results ingested, the first as canonical; then one
table: injections recovered as exactly one candidate, split into several, or
missed (by strength), and candidates that match no injection. The channel of
an injection recording without signals counts as noise-only work units.

usage: sifting.py BUILD_DIR [--seed N] [--recordings N] [--noise N] [--jobs N] [--verbose 1]
                  [--keep DIR | --reuse DIR]
--keep DIR keeps every recording's results, manifest and validator verdicts
in DIR/NAME; --reuse DIR (the same seed and counts) ingests those again
instead of making and searching the recordings, in seconds: for trying a
change of the catalogue on the campaign's results.
"""
import csv
import io
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

FFT_LEN = 4096          # cv_mkwu and cv_split defaults
DM_LOW, DM_HIGH = 256, 272
CHUNK_SMALL, CHUNK_LARGE = 4, 16
DATASIZE_REC = 262144   # cv_mkwu --datasize: 4 x this samples per channel
WU_STEP = 131072 - FFT_LEN // 2
RATE = 2.5e6


def run(cmd, cwd=None):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    return r.returncode, r.stdout, r.stderr


def strength(amp, width, dm):
    return (2 / math.pi) * amp * amp / (1 + amp * amp * width / dm)


def make_injections(rng, n_pulses):
    pulses = []
    taken = []
    while len(pulses) < n_pulses:
        boundary = rng.random() < 0.3
        if boundary:
            # just after a transform boundary of the work units' grid
            pos = rng.randrange(4, 4 * DATASIZE_REC // 2048 - 4) * 2048 + rng.randrange(0, 48)
        else:
            pos = rng.randrange(20000, 4 * DATASIZE_REC - 20000)
        if any(abs(pos - t) < 30000 for t in taken):
            continue
        taken.append(pos)
        pulses.append({"pos": pos, "dm": rng.randrange(DM_LOW, DM_HIGH), "width": rng.choice([4, 8, 16, 32]),
                       "amp": rng.choice([4, 5, 6, 7, 8, 10]), "boundary": boundary})
    train = {"period": round(rng.uniform(400, 2500), 1), "dm": rng.randrange(DM_LOW, DM_HIGH),
             "amp": rng.choice([1.0, 1.2, 1.5]), "width": 16}
    return pulses, train


def search(wu, folder, corvane):
    os.makedirs(folder, exist_ok=True)
    shutil.copy(wu, os.path.join(folder, "in.dat"))
    rc, _, _ = run([corvane, "-standalone"], cwd=folder)
    out = os.path.join(folder, "pulse.out")
    return out if rc == 0 and os.path.exists(out) else None


def campaign_recording(b, work, name, nchan, chan, pulses, train, seed, jobs):
    rec = os.path.join(work, name + ".raw")
    cmd = [b + "/cv_mkwu", "--guppi", rec, "--nchan", str(nchan), "--signal-chan", str(chan), "--datasize",
           str(DATASIZE_REC), "--seed", str(seed), "--jd0", "2461000.75"]
    for p in pulses:
        cmd += ["--pulse", "dm=%d,pos=%d,width=%d,amp=%g" % (p["dm"], p["pos"], p["width"], p["amp"])]
    if train:
        cmd += ["--train", "dm=%d,period=%g,width=%d,amp=%g" % (train["dm"], train["period"], train["width"],
                                                                 train["amp"])]
    rc, _, err = run(cmd)
    if rc != 0:
        sys.exit("cv_mkwu failed: " + err)
    wu_dir = os.path.join(work, name + "_wu")
    rc, _, err = run([b + "/cv_split", rec, "--out", wu_dir])
    if rc != 0:
        sys.exit("cv_split failed: " + err)
    os.remove(rec)
    wus = sorted(f for f in os.listdir(wu_dir) if f.endswith(".wu"))
    res_dir = os.path.join(work, name + "_results")
    os.makedirs(res_dir)
    shutil.copy(os.path.join(wu_dir, name + "_manifest.csv"), res_dir)

    def one(wu):
        stem = wu[:-3]
        a = search(os.path.join(wu_dir, wu), os.path.join(work, "hosts", name, stem, "a"), b + "/corvane")
        c = search(os.path.join(wu_dir, wu), os.path.join(work, "hosts", name, stem, "b"), b + "/corvane")
        if not a or not c:
            return stem, None
        rc, _, _ = run([b + "/cv_validate", "compare", a, c])
        ra, rb = os.path.join(res_dir, stem + ".a.out"), os.path.join(res_dir, stem + ".b.out")
        shutil.copy(a, ra)
        shutil.copy(c, rb)
        return stem, (ra, rb, rc == 0)

    with ThreadPoolExecutor(jobs) as ex:
        done = list(ex.map(one, wus))
    shutil.rmtree(os.path.join(work, "hosts", name))
    return res_dir, done


def ingest(b, db, res_dir, done):
    # The assimilator's call: the canonical result first, its replica after.
    # The manifest beside the results names the units' places.
    args = [b + "/cv_catalog", "ingest", "--db", db]
    disagree = 0
    for stem, pair in done:
        if pair is None:
            continue
        ra, rb, agree = pair
        disagree += not agree
        args += ["--canonical", ra, rb]
    rc, out, err = run(args)
    if rc not in (0, 3):
        sys.exit("cv_catalog ingest failed: " + err)
    return disagree, err.count("skipped ")


def candidates(b, db):
    rc, out, err = run([b + "/cv_catalog", "list", "--db", db, "--format", "csv"])
    if rc != 0:
        sys.exit("cv_catalog list failed: " + err)
    return list(csv.DictReader(io.StringIO(out)))


def sweep_kept(p):
    """The part of a pulse's dispersion sweep that the transform keeping its
    sample holds. The sweep spans dm samples centred on the pulse, and each
    transform keeps the first half of its inverse: a pulse x < dm/2 samples
    after a transform boundary is de-dispersed from the (dm/2 + x)/dm of its
    sweep after the boundary; the rest lies in the transform before, whose
    kept half ends at the boundary (it gives the wrap echo)."""
    x = p["pos"] % (FFT_LEN // 2)
    return min(1.0, (p["dm"] / 2 + x) / p["dm"])


def pulse_matches(c, rec, chan, p):
    if c["kind"] != "single" or c["recording"] != rec or c["channel"] != str(chan):
        return False
    width = float(c["width_us"] or 0) * 1e-6 * RATE
    # A pulse of width w de-dispersed d indices off is smeared by about d
    # samples: its DM is good to about max(small chunk, w) indices. With only
    # a part f of its sweep in the transform, the smear is f d: good to 1/f
    # of that.
    tol = math.ceil(max(CHUNK_SMALL, p["width"]) / sweep_kept(p))
    return abs(abs(int(c["dm"])) - p["dm"]) <= tol and abs(
        int(c["sample"]) - p["pos"]) <= max(p["width"], width) + 16


def train_matches(c, rec, chan, t, harmonic=1):
    if c["kind"] != "train" or c["recording"] != rec or c["channel"] != str(chan):
        return False
    period = float(c["period_ms"]) * 1e-3 * RATE
    tol = max(CHUNK_SMALL, t["width"])  # as for pulses: the smear of a wrong DM against the width
    return abs(period * harmonic / t["period"] - 1) <= 0.01 and int(c["dm_min"]) - tol <= t["dm"] <= int(c["dm_max"]) + tol


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    opts = {"--seed": 7, "--recordings": 8, "--noise": 2, "--jobs": 6, "--verbose": 0, "--keep": "", "--reuse": ""}
    for k, v in zip(args[1::2], args[2::2]):
        if k not in opts:
            sys.exit("unknown option " + k)
        opts[k] = v if k in ("--keep", "--reuse") else int(v)
    keep, reuse = opts["--keep"], opts["--reuse"]
    if keep and reuse:
        sys.exit("--keep and --reuse exclude each other")
    shape = {k: opts[k] for k in ("--seed", "--recordings", "--noise")}
    if keep:
        os.makedirs(keep, exist_ok=True)
        with open(os.path.join(keep, "campaign.json"), "w") as f:
            json.dump(shape, f)
    if reuse:
        with open(os.path.join(reuse, "campaign.json")) as f:
            if json.load(f) != shape:
                sys.exit("--reuse %s holds another campaign (seed and counts differ)" % reuse)

    def recording(name, nchan, chan, pulses, train, noise_seed):
        if reuse:
            res_dir = os.path.join(reuse, name)
            with open(os.path.join(res_dir, "done.json")) as f:
                done = [(stem, (os.path.join(res_dir, a), os.path.join(res_dir, c), ok) if a else None)
                        for stem, a, c, ok in json.load(f)]
            return res_dir, done
        res_dir, done = campaign_recording(b, work, name, nchan, chan, pulses, train, noise_seed, opts["--jobs"])
        if keep:
            with open(os.path.join(res_dir, "done.json"), "w") as f:
                json.dump([(stem, os.path.basename(pair[0]), os.path.basename(pair[1]), pair[2]) if pair else
                           (stem, "", "", False) for stem, pair in done], f)
        return res_dir, done

    def drop(name, res_dir):
        if reuse:
            return
        if keep:
            shutil.move(res_dir, os.path.join(keep, name))
        else:
            shutil.rmtree(res_dir)
    b = build + "/bin"
    rng = random.Random(opts["--seed"])
    work = tempfile.mkdtemp(prefix="cv_sifting_")
    rows = {"pulse": [], "train": []}
    unmatched_inj = 0
    at_train_phase = 0
    at_harmonic = []
    noise_wus = 0
    noise_cands = 0
    disagreements = 0
    skipped = 0
    units = 0
    try:
        for r in range(opts["--recordings"]):
            name = "inj%02d" % r
            nchan = 2
            chan = rng.randrange(nchan)
            pulses, train = make_injections(rng, 6)
            # Seed 7 keeps the noise of the earlier tables; other seeds get their own.
            noise_seed = (100 if opts["--seed"] == 7 else 1000 * opts["--seed"]) + r
            res_dir, done = recording(name, nchan, chan, pulses, train, noise_seed)
            db = os.path.join(work, name + ".sqlite")
            dis, sk = ingest(b, db, res_dir, done)
            disagreements += dis
            skipped += sk
            units += len(done)
            # The other channel holds noise only: its units count as noise-only.
            noise_wus += sum(1 for stem, pair in done if pair and stem.split("_")[-3] != str(chan))
            all_cands = candidates(b, db)
            cands = [c for c in all_cands if c["channel"] == str(chan)]
            noise_cands += len(all_cands) - len(cands)
            used = set()
            for p in pulses:
                m = [i for i, c in enumerate(cands) if pulse_matches(c, name, chan, p)]
                used.update(m)
                rows["pulse"].append((strength(p["amp"], p["width"], p["dm"]), len(m), p["boundary"]))
            m = [i for i, c in enumerate(cands) if train_matches(c, name, chan, train)]
            used.update(m)
            rows["train"].append((train["amp"], len(m), False))
            if not m:
                for n in (2, 3, 4, 5, 6):
                    h = [i for i, c in enumerate(cands) if train_matches(c, name, chan, train, n)]
                    if h:
                        at_harmonic.append("%s (period %.1f, amplitude %g): %d at F/%d" % (
                            name, train["period"], train["amp"], len(h), n))
                        break
            unmatched_inj += sum(1 for i in range(len(cands)) if i not in used)
            # A lone single pulse at the train's phase is one of its own pulses
            # (the trains start at sample 0): by chance, 1 in 20.
            for i, c in enumerate(cands):
                if i not in used and c["kind"] == "single":
                    ph = int(c["sample"]) / train["period"] % 1
                    at_train_phase += min(ph, 1 - ph) <= 0.026
            if opts["--verbose"]:
                print("%s: channel %d, pulses %s, train %s" % (name, chan, pulses, train))
                for c in all_cands:
                    if c["channel"] != str(chan):
                        print("  noise %s ch %s sample %s dm %s sigma %s seen %s" % (
                            c["kind"], c["channel"], c["sample"], c["dm"], c["sigma"], c["seen_in"]))
                for i, c in enumerate(cands):
                    print("  %s %s ch %s sample %s dm %s-%s [%s] w %s p %s sigma %s seen %s notes %s" % (
                        "ok " if i in used else "?? ", c["kind"], c["channel"], c["sample"], c["dm_min"], c["dm_max"],
                        c["dm"], c["width_us"], c["period_ms"], c["sigma"], c["seen_in"], c["notes"]))
            drop(name, res_dir)
        for r in range(opts["--noise"]):
            name = "noise%02d" % r
            noise_seed = (500 if opts["--seed"] == 7 else 1000 * opts["--seed"] + 500) + r
            res_dir, done = recording(name, 4, 0, [], None, noise_seed)
            db = os.path.join(work, name + ".sqlite")
            dis, sk = ingest(b, db, res_dir, done)
            disagreements += dis
            skipped += sk
            units += len(done)
            noise_wus += len(done)
            nc = candidates(b, db)
            noise_cands += len(nc)
            if opts["--verbose"]:
                for c in nc:
                    print("  noise %s ch %s sample %s dm %s sigma %s seen %s" % (c["kind"], c["channel"], c["sample"],
                                                                            c["dm"], c["sigma"], c["seen_in"]))
            drop(name, res_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def table_line(label, items):
        n = len(items)
        one = sum(1 for _, k, _ in items if k == 1)
        split = sum(1 for _, k, _ in items if k > 1)
        missed = sum(1 for _, k, _ in items if k == 0)
        return "| %s | %d | %d | %d | %d |" % (label, n, one, split, missed)

    print("Sifting campaign: %d recordings with injections, %d noise-only; %d work units, each searched twice"
          " (%d pairs the validator did not accept, %d results the catalogue skipped)"
          % (opts["--recordings"], opts["--noise"], units, disagreements, skipped))
    print()
    print("| injections | made | exactly one candidate | split into several | missed |")
    print("|---|---|---|---|---|")
    bins = [(0, 4, "S < 4 (below the detection edge)"), (4, 6, "4 <= S < 6"), (6, 7.5, "6 <= S < 7.5"),
            (7.5, 99, "S >= 7.5")]
    for lo, hi, label in bins:
        items = [x for x in rows["pulse"] if lo <= x[0] < hi]
        if items:
            print(table_line("single pulses, " + label, items))
    print(table_line("single pulses after a transform boundary", [x for x in rows["pulse"] if x[2]]))
    print(table_line("pulse trains", rows["train"]))
    print()
    for h in at_harmonic:
        print("train missed, found at a harmonic only: " + h)
    print("candidates matching no injection: %d in the injections' channels (%d of them single pulses within"
          " 0.026 cycles of their recording's train phase); %d in %d noise-only work units (%.2f per 100 work units)"
          % (unmatched_inj, at_train_phase, noise_cands, noise_wus, 100.0 * noise_cands / noise_wus if noise_wus else 0))


if __name__ == "__main__":
    main()
