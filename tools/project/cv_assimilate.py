#!/usr/bin/env python3
"""The assimilator's handler, run by BOINC's script_assimilator:

    cv_assimilate WU_ID FILE          the canonical result of a validated work unit
    cv_assimilate --error MASK WU_ID  a work unit that failed

The canonical result is kept as results/<work unit>.out and stored in the
candidate catalogue; a failed work unit is one line of catalog/errors.csv.
The project's database, never the file, says what the result is: the work
unit's name, and the SHA-256 the validator recorded when it judged the
file. A file with other bytes (replaced after it was judged) is refused:
not kept, not stored, a line in the log and "refused" in
catalog/assimilated.csv. The catalogue checks both again and refuses one
whose header names another unit (also "refused" there).
Both are idempotent (the catalogue keeps a result it already holds once), so
a crash before the assimilator marks the work unit done doubles nothing.
A nonzero exit stops the assimilator without marking the work unit, so the
catalogue's transient failures (database restarting) are retried here."""
import hashlib
import os
import subprocess
import sys
import time

import cvproject

CATALOG = os.path.join(cvproject.ROOT, 'catalog')


def catalog_target():
    """catalog/target names another database (a PostgreSQL connection string,
    for several assimilator hosts sharing one); else the project's SQLite."""
    t = os.path.join(CATALOG, 'target')
    if os.path.exists(t):
        with open(t) as f:
            return f.read().strip()
    return os.path.join(CATALOG, 'catalog.sqlite')


def manifest_of(wu_name):
    """The splitter's manifest of the work unit's recording: work units are
    named <recording>_<channel>_<pol>_<n>, split into work/<recording>/."""
    rec = wu_name.rsplit('_', 3)[0]
    path = os.path.join(cvproject.ROOT, 'work', rec, rec + '_manifest.csv')
    return path if os.path.isfile(path) else None


def catalog_ingest(result_path, wu_name, digest):
    """The one call into the catalogue: the validator's canonical result of
    the work unit, placed in its recording by the splitter's manifest; the
    catalogue checks the unit and the digest again."""
    cmd = [os.path.join(cvproject.ROOT, 'bin', 'cv_catalog'), 'ingest', '--db', catalog_target()]
    manifest = manifest_of(wu_name)
    if manifest:
        cmd += ['--manifest', manifest]
    cmd += ['--wu', wu_name, '--sha256', digest, '--canonical', result_path]
    return subprocess.run(cmd).returncode


def record(line, path):
    with open(path, 'a') as f:
        f.write(line + '\n')
        f.flush()
        os.fsync(f.fileno())


def assimilate(wu_id, files):
    db = cvproject.connect()
    rows = cvproject.query(db, 'SELECT name, canonical_resultid FROM workunit WHERE id=%s', (wu_id,))
    if not rows or len(files) != 1:
        print('cv_assimilate: work unit %s unknown or not one file' % wu_id, file=sys.stderr)
        return 1
    name, result_id = rows[0]
    if not cvproject.SAFE_NAME.match(name):
        print('cv_assimilate: unsafe work unit name %r' % name, file=sys.stderr)
        return 1
    judged = cvproject.query(db, 'SELECT sha256 FROM cv_judged_file WHERE result_id=%s', (result_id,))
    with open(files[0], 'rb') as src:
        data = src.read(8 << 20)
    digest = hashlib.sha256(data).hexdigest()
    assimilated = os.path.join(CATALOG, 'assimilated.csv')
    if not judged or judged[0][0] != digest:
        why = ('no digest was recorded when it was judged' if not judged else
               'its SHA-256 %s is not the %s recorded when it was judged' % (digest, judged[0][0]))
        cvproject.log('refused the canonical result %s of %s: %s' % (result_id, name, why))
        record('%s,%s,%s,%.3f,%s' % (wu_id, name, result_id, time.time(), 'refused'), assimilated)
        return 0
    kept = os.path.join(cvproject.ROOT, 'results', name + '.out')
    tmp = kept + '.part'
    with open(tmp, 'wb') as dst:
        dst.write(data)
        dst.flush()
        os.fsync(dst.fileno())
    os.replace(tmp, kept)
    for attempt in range(20):
        rc = catalog_ingest(kept, name, digest)
        if rc in (0, 3):  # 3: the catalogue refused the file; retrying changes nothing
            break
        time.sleep(3)
    else:
        return 2
    record('%s,%s,%s,%.3f,%s' % (wu_id, name, result_id, time.time(), 'stored' if rc == 0 else 'refused'),
           assimilated)
    return 0


def failed(mask, wu_id):
    db = cvproject.connect()
    rows = cvproject.query(db, 'SELECT name FROM workunit WHERE id=%s', (wu_id,))
    name = rows[0][0] if rows and cvproject.SAFE_NAME.match(rows[0][0]) else ''
    record('%s,%s,%s,%.3f' % (wu_id, name, mask, time.time()), os.path.join(CATALOG, 'errors.csv'))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == '--error' and argv[2].isdigit() and argv[3].isdigit():
        return failed(int(argv[2]), int(argv[3]))
    if len(argv) >= 3 and argv[1].isdigit():
        return assimilate(int(argv[1]), argv[2:])
    print('usage: cv_assimilate WU_ID FILE | cv_assimilate --error MASK WU_ID', file=sys.stderr)
    return 64


if __name__ == '__main__':
    sys.exit(main(sys.argv))
