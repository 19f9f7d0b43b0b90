#!/usr/bin/env python3
"""Checks a campaign's outcome in the project's database and the catalogue,
and prints its figures. Exit 0 when every check holds, 1 otherwise.

campaign_check.py --prefix REC --cheater USER_NAME ... --pulse S ... --train P ...
    --t0 EPOCH --cpu S --jd0 JD --rate HZ --signal-chan C [--min-cheats N]
    [--attacks TABLE.json] [--reference DIR] [--forged DIR ...]

--cheater: each cheating account (two or more: a colluding pair on the work
units they both returned); --attacks: cv_attack.py's table; --reference: the
honest search's result of each work unit, DIR/<work unit>.out; --forged: the
cheaters' copies of their forgeries."""
import argparse
import glob
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys

import cvproject


def content_hash(data):
    """The catalogue's content hash of a result's bytes (tools/catalog)."""
    mask, prime = (1 << 64) - 1, 1099511628211
    h1, h2 = 14695981039346656037, 0x84222325cbf29ce4
    for c in data:
        h1 = ((h1 ^ c) * prime) & mask
        h2 = ((h2 ^ ((c + 0x5b) & 0xff)) * prime) & mask
    return '%016x%016x-%d' % (h1, h2, len(data))


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return None


def catalogue_content(cat, like, a, check):
    """Each catalogue row's content against the honest search of its work
    unit: its recorded hash and the kept file's bytes the same, or (a
    search of another host) equivalent by the validator's rule; no row
    holds a forgery's bytes."""
    forged = set()
    for d in a.forged:
        for f in glob.glob(os.path.join(d, '*.out')):
            forged.add(content_hash(read(f)))
    cv_validate = os.path.join(cvproject.ROOT, 'bin', 'cv_validate')
    same = equivalent = 0
    bad = []
    forgeries = []
    rows = cat.execute("SELECT wu_name, content_hash, source FROM results WHERE wu_name LIKE ? ESCAPE '\\'",
                       (like,)).fetchall()
    for wu, chash, source in rows:
        if chash in forged:
            forgeries.append(wu)
        ref_path = os.path.join(a.reference, wu + '.out')
        ref, kept = read(ref_path), read(source)
        if ref is None or kept is None:
            bad.append('%s (%s missing)' % (wu, 'reference' if ref is None else 'kept file'))
        elif content_hash(ref) == chash and kept == ref:
            same += 1
        elif content_hash(kept) == chash and subprocess.run(
                [cv_validate, 'compare', ref_path, source], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            equivalent += 1
        else:
            bad.append(wu)
    check(not bad and rows, 'catalogue: every row the honest search\'s result (%d identical, %d equivalent%s)'
          % (same, equivalent, '; not: ' + ' '.join(bad) if bad else ''))
    check(not forgeries, 'catalogue: no row holds a forgery\'s bytes (%d forgeries kept by the cheaters%s)'
          % (len(forged), '; found: ' + ' '.join(forgeries) if forgeries else ''))


def attacks_outcome(path, check):
    try:
        with open(path) as f:
            rows = json.load(f)
    except (OSError, ValueError):
        check(False, 'upload attacks made (no table in %s)' % path)
        return
    print('     upload attacks by the cheating host:')
    print('     %-3s %-58s %-48s %-8s %s' % ('', 'attack', 'reply', 'changed', 'logged'))
    for r in rows:
        changed = ('written' if not r['existed'] else 'yes') if r['changed'] else 'no'
        print('     %-3s %-58s %-48s %-8s %s  [%s]' % (r['attack'], r['what'], r['reply'][:48], changed,
                                                     r['logged'][:60] or 'no', r['outcome']))
    attacks = [r for r in rows if r['outcome'] != 'information only']
    failed = [r['attack'] for r in rows if not r['refused']]
    check(attacks and not failed, 'upload attacks: %d of %d refused (an error reply, or for a re-upload no '
          'bytes written; no stored bytes changed, no file under a name that had none, each logged)%s'
          % (len(attacks) - len(failed), len(attacks), '; succeeded: ' + ' '.join(failed) if failed else ''))


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--prefix', required=True)
    p.add_argument('--cheater', action='append', required=True)
    p.add_argument('--pulse', type=float, action='append', default=[], help='injected pulse, s from start')
    p.add_argument('--train', type=float, action='append', default=[], help='injected period, samples')
    p.add_argument('--t0', type=float, required=True)
    p.add_argument('--cpu', type=float, required=True, help='server processor seconds used')
    p.add_argument('--jd0', type=float, required=True)
    p.add_argument('--rate', type=float, required=True)
    p.add_argument('--signal-chan', type=int, required=True)
    p.add_argument('--min-cheats', type=int, default=1)
    p.add_argument('--attacks')
    p.add_argument('--reference')
    p.add_argument('--forged', action='append', default=[])
    a = p.parse_args()
    if not cvproject.SAFE_NAME.match(a.prefix):
        sys.exit('campaign_check: unsafe prefix')
    db = cvproject.connect()
    q = lambda sql, args=(): cvproject.query(db, sql, args)
    failures = []

    def check(ok, what):
        print('%-4s %s' % ('ok' if ok else 'FAIL', what))
        if not ok:
            failures.append(what)

    like = a.prefix.replace('_', '\\_') + '\\_%'
    wus = q('SELECT id, name, create_time, assimilate_state, canonical_resultid, error_mask '
            'FROM workunit WHERE name LIKE %s ORDER BY id', (like,))
    check(len(wus) > 0, '%d work units created' % len(wus))
    check(len({w[1] for w in wus}) == len(wus), 'no work unit created twice')
    check(all(w[3] == 2 for w in wus), 'every work unit assimilated (%d of %d)'
          % (sum(w[3] == 2 for w in wus), len(wus)))
    good = [w for w in wus if w[4]]
    check(len(good) == len(wus), 'every work unit has a canonical result (%d failed)' % (len(wus) - len(good)))
    cheater_ids = set()
    for name in a.cheater:
        cheater_ids |= {r[0] for r in q('SELECT id FROM user WHERE name=%s', (name,))}
    results = q('SELECT r.id, r.workunitid, r.userid, r.outcome, r.validate_state, r.granted_credit, r.name '
                'FROM result r JOIN workunit w ON w.id = r.workunitid WHERE w.name LIKE %s', (like,))
    by_wu = {}
    for r in results:
        by_wu.setdefault(r[1], []).append(r)
    # Returned by the cheater: a success, or one init refused (validate error).
    cheats = [r for r in results if r[2] in cheater_ids and r[3] in (1, 6)]
    check(len(cheats) >= a.min_cheats, 'the cheating hosts returned %d forged results' % len(cheats))
    check(all(r[4] == 2 for r in cheats), 'every forged result invalid (%d of %d)'
          % (sum(r[4] == 2 for r in cheats), len(cheats)))
    check(all(r[5] == 0 for r in cheats), 'no credit for forged results')
    honest_valid = [r for r in results if r[2] not in cheater_ids and r[4] == 1]
    check(all(r[5] > 0 for r in honest_valid), 'credit for every valid honest result (%d)' % len(honest_valid))
    canon = {w[0]: w[4] for w in wus}
    canon_user = {r[0]: r[2] for r in results}
    check(all(canon_user.get(c) not in cheater_ids for c in canon.values() if c), 'no forged result canonical')
    cheated_wus = {r[1] for r in cheats}

    def honest_replicas(w):  # returned and valid
        return sum(1 for r in by_wu[w] if r[3] == 1 and r[4] == 1 and r[2] not in cheater_ids)

    check(all(honest_replicas(w) >= 2 for w in cheated_wus if canon.get(w)),
          'another replica sent and returned for each of the %d work units a forgery reached' % len(cheated_wus))
    # The colluding pair: two cheating accounts returned one forgery for a
    # work unit, so nothing is in one result only.
    if len(a.cheater) > 1:
        colluded = sorted(w for w in cheated_wus if len({r[2] for r in cheats if r[1] == w}) > 1)
        names = {w[0]: w[1] for w in wus}
        pair = [r for r in cheats if r[1] in colluded]
        check(len(colluded) > 0, 'the colluding pair returned one forgery for %d work unit%s (%s)'
              % (len(colluded), '' if len(colluded) == 1 else 's', ' '.join(names[w] for w in colluded)))
        check(all(r[4] == 2 and r[5] == 0 for r in pair), 'every colluding result invalid and without credit'
              ' (%d of %d)' % (sum(r[4] == 2 and r[5] == 0 for r in pair), len(pair)))
        check(all(honest_replicas(w) >= 2 for w in colluded),
              'new replicas sent and returned for each colluded work unit (honest valid: %s)'
              % ' '.join(str(honest_replicas(w)) for w in colluded))
        check(all(canon.get(w) and canon_user.get(canon[w]) not in cheater_ids for w in colluded),
              'the canonical result of each colluded work unit honest')

    cat = sqlite3.connect(os.path.join(cvproject.ROOT, 'catalog', 'catalog.sqlite'))
    rows = cat.execute("SELECT wu_name, source FROM results WHERE wu_name LIKE ? ESCAPE '\\'", (like,)).fetchall()
    names = [r[0] for r in rows]
    check(len(names) == len(set(names)) == len(good), 'catalogue: each of the %d work units stored once (%d rows)'
          % (len(good), len(names)))
    # Every row is the kept canonical result of its work unit, and no
    # canonical result is forged (above): the forgeries never reached it.
    kept = {os.path.realpath(os.path.join(cvproject.ROOT, 'results', w[1] + '.out')) for w in good}
    check(all(os.path.realpath(r[1]) in kept for r in rows), 'catalogue holds only the canonical results')
    if a.reference:
        catalogue_content(cat, like, a, check)
    runs = {}
    assim_t = {}
    with open(os.path.join(cvproject.ROOT, 'catalog', 'assimilated.csv')) as f:
        for line in f:
            parts = line.strip().split(',')
            if len(parts) >= 4 and parts[1].startswith(a.prefix + '_'):
                runs[parts[1]] = runs.get(parts[1], 0) + 1
                assim_t.setdefault(parts[1], float(parts[3]))

    # Injections in the catalogue, as its list gives them: one candidate per
    # event, wherever (polarisations, overlapping work units) it was seen.
    listed = subprocess.run([os.path.join(cvproject.ROOT, 'bin', 'cv_catalog'), 'list', '--db',
                             os.path.join(cvproject.ROOT, 'catalog', 'catalog.sqlite'), '--format', 'json'],
                            stdout=subprocess.PIPE, check=True).stdout
    cands = json.loads(listed)
    found_p = 0
    for t in a.pulse:
        jd = a.jd0 + t / 86400.0
        hits = [c for c in cands if c['kind'] == 'single' and abs(c['mjd'] + 2400000.5 - jd) * 86400 < 0.005]
        found_p += bool(hits)
        print('     pulse at %.4f s: %d candidates (%s)'
              % (t, len(hits), ' '.join(str(c['seen_in']) for c in hits)))
    found_t = 0
    for per in a.train:
        hits = []
        for c in cands:
            if c['kind'] != 'train' or not c['period_ms']:
                continue
            ratio = c['period_ms'] * 1e-3 * a.rate / per
            if any(abs(ratio * m / n - 1) < 0.01 for n in range(1, 9) for m in range(1, 9)):
                hits.append(c)
        found_t += bool(hits)
        print('     train of period %g samples: %d candidates (periods %s samples)'
              % (per, len(hits), ' '.join('%.1f' % (c['period_ms'] * 1e-3 * a.rate) for c in hits)))
    print('     injections recovered: %d of %d pulses, %d of %d trains' % (found_p, len(a.pulse), found_t, len(a.train)))
    check(found_p + found_t > 0 or not (a.pulse or a.train), 'injections found in the catalogue')

    if a.attacks is not None:
        attacks_outcome(a.attacks, check)

    # Figures.
    lat = [assim_t[w[1]] - w[2] for w in wus if w[1] in assim_t]
    if lat:
        span = max(assim_t.values()) - min(w[2] for w in wus)
        print('figures:')
        print('  work units                      %d (%d results, %d forged)' % (len(wus), len(results), len(cheats)))
        print('  work units per hour end to end  %.0f (%.0f s from the first create_work to the last assimilation)'
              % (len(wus) * 3600 / span, span))
        print('  create_work to assimilation     median %.0f s, max %.0f s' % (statistics.median(lat), max(lat)))
        print('  server CPU per work unit        %.2f s (database, web server, CGI, daemons: %.1f s)'
              % (a.cpu / len(wus), a.cpu))
        print('  assimilator handler runs        %d for %d work units' % (sum(runs.values()), len(runs)))
    if failures:
        print('campaign: %d checks failed' % len(failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
