#!/usr/bin/env python3
"""A cheating host's attacks on the project's upload handler, with what such a
host has: the signed file_info of its own results (its client_state.xml) and
names a perfect predictor would know. Raw HTTP, run inside the project's
network namespace; each attack is judged by the handler's reply, the stored
bytes before and after, and the handler's log.

cv_attack.py --url URL --upload-dir DIR --log FILE --state CLIENT_STATE ...
    --own-done NAME --own-new NAME --partner NAME --out TABLE.json

  --state     the host's client_state.xml, or a copy it kept (a file_info
              leaves it once its result is reported)
  --own-done  the host's finished, reported upload (stored, read-only)
  --own-new   one of the host's results not uploaded yet (signed, not stored)
  --partner   another host's stored upload of a work unit this host holds
Prints the table; exit 0 when every attack was refused, 1 when one was not,
2 on bad input."""
import argparse
import glob
import hashlib
import http.client
import json
import os
import re
import sys
import time
import urllib.parse

MIB = 1 << 20
REFUSALS = re.compile(r'Returning error to client|tried to reupload the read-only file|check_string_signature')


def fail(msg):
    print('cv_attack: ' + msg, file=sys.stderr)
    sys.exit(2)


def signed_files(state_path):
    """name -> (max_nbytes, signature text) for every output file of the
    client; the signature None where the project signs none."""
    with open(state_path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    out = {}
    for m in re.finditer(r'<file>(.*?)</file>', text, re.S):
        body = m.group(1)
        name = re.search(r'<name>([^<]*)</name>', body)
        size = re.search(r'<max_nbytes>([0-9.eE+]+)</max_nbytes>', body)
        sig = re.search(r'<xml_signature>\s*(.*?)\s*</xml_signature>', body, re.S)
        if name and size and '<upload_url>' in body:
            out[name.group(1)] = (float(size.group(1)), sig.group(1).strip() + '\n' if sig else None)
    return out


class Upload:
    def __init__(self, url, upload_dir, log):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.path = u.hostname, u.port or 80, u.path
        self.dir, self.log = upload_dir, log

    def stored(self, name):
        """The stored file of NAME (any fan-out folder): (path, sha256) or (None, None)."""
        for p in glob.glob(os.path.join(self.dir, '*', glob.escape(name))):
            with open(p, 'rb') as f:
                return p, hashlib.sha256(f.read()).hexdigest()
        return None, None

    def post(self, body):
        c = http.client.HTTPConnection(self.host, self.port, timeout=60)
        c.request('POST', self.path, body=body, headers={'Content-Type': 'application/octet-stream'})
        r = c.getresponse()
        text = r.read().decode('utf-8', 'replace')
        code = r.status
        c.close()
        status = re.search(r'<status>(-?\d+)</status>', text)
        msg = re.search(r'<message>(.*?)</message>', text, re.S)
        size = re.search(r'<file_size>(\d+)</file_size>', text)
        # A handler that refuses before it has read the body closes its end
        # under the sender: the web server then answers with an HTTP error.
        reply = 'status %s' % status.group(1) if status else 'HTTP %d, no handler reply' % code
        if msg:
            reply += ': ' + msg.group(1).strip()
        if size:
            reply += ', file_size ' + size.group(1)
        return (int(status.group(1)) if status else None), reply

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def log_since(self, offset):
        try:
            with open(self.log, 'rb') as f:
                f.seek(offset)
                return f.read().decode('utf-8', 'replace').splitlines()
        except OSError:
            return []


def request(inner):
    return ('<data_server_request>\n'
            '    <core_client_major_version>7</core_client_major_version>\n'
            '    <core_client_minor_version>20</core_client_minor_version>\n'
            '    <core_client_release>5</core_client_release>\n' + inner).encode()


def upload_body(name, data, claimed=None, max_nbytes=None, signature=None, offset=0):
    fi = '<file_upload>\n<file_info>\n<name>%s</name>\n' % name
    if max_nbytes is not None:
        fi += '<max_nbytes>%.0f</max_nbytes>\n' % max_nbytes
    if signature is not None:
        fi += '<xml_signature>\n%s</xml_signature>\n' % signature
    fi += '</file_info>\n<nbytes>%.0f</nbytes>\n<md5_cksum>%s</md5_cksum>\n<offset>%d</offset>\n<data>\n' % (
        len(data) if claimed is None else claimed, hashlib.md5(data).hexdigest(), offset)
    return request(fi) + data


def main():
    p = argparse.ArgumentParser()
    for opt in ('url', 'upload-dir', 'log', 'own-done', 'own-new', 'partner', 'out'):
        p.add_argument('--' + opt, required=True)
    p.add_argument('--state', action='append', required=True)
    a = p.parse_args()
    files = {}
    for state in a.state:  # later copies win
        files.update(signed_files(state))
    for opt, name in (('--own-done', a.own_done), ('--own-new', a.own_new)):
        if name not in files:
            fail('%s %s: no output file of that name in %s' % (opt, name, ' '.join(a.state)))
    up = Upload(a.url, a.upload_dir, a.log)
    own_size, own_sig = files[a.own_new]
    done_size, done_sig = files[a.own_done]
    if up.stored(a.partner)[0] is None:
        fail('--partner %s: not stored in %s' % (a.partner, a.upload_dir))
    if up.stored(a.own_done)[0] is None:
        fail('--own-done %s: not stored in %s' % (a.own_done, a.upload_dir))
    if up.stored(a.own_new)[0] is not None:
        fail('--own-new %s: stored already' % a.own_new)
    def forgery(label):  # bytes of its own for each attack, so a change always shows
        return ('<forged by the cheating host, attack %s>\n' % label).encode() * 256

    invented = 'cv_attack_%d_r%d_0' % (os.getpid(), int(time.time()))
    big = 1000 * MIB
    # (label, what, target name, body, kind)
    attacks = [
        ('a1', "partner's name, own signature, offset 0", a.partner,
         upload_body(a.partner, forgery('a1'), max_nbytes=own_size, signature=own_sig), 'upload'),
        ('a2', "partner's name, no signature, offset 0", a.partner,
         upload_body(a.partner, forgery('a2')), 'upload'),
        ('b', 'invented name, no signature', invented, upload_body(invented, forgery('b')), 'upload'),
        ('c1', 'own name and signature, nbytes 1000 MiB (6 MiB sent)', a.own_new,
         upload_body(a.own_new, os.urandom(6 * MIB), claimed=big, max_nbytes=own_size, signature=own_sig),
         'upload'),
        ('c2', 'own name, max_nbytes raised to 2000 MiB, nbytes 1000 MiB', a.own_new,
         upload_body(a.own_new, os.urandom(6 * MIB), claimed=big, max_nbytes=2 * big, signature=own_sig),
         'upload'),
        ('d', 'own finished upload again at offset 0 (after the report)', a.own_done,
         upload_body(a.own_done, forgery('d'), max_nbytes=done_size, signature=done_sig), 'overwrite'),
        ('e', "get_file_size of the partner's name", a.partner,
         request('<get_file_size>%s</get_file_size>\n' % a.partner), 'leak'),
    ]
    rows = []
    for label, what, name, body, kind in attacks:
        before_path, before = up.stored(name)
        mark = up.log_size()
        t = time.time()
        status, reply = up.post(body)
        secs = time.time() - t
        time.sleep(0.2)  # the handler's last log line
        after_path, after = up.stored(name)
        new = up.log_since(mark)
        if kind == 'leak':
            logged = [l for l in new if 'handle_get_file_size' in l and name in l]
        else:
            logged = [l for l in new if REFUSALS.search(l)]
        changed = before != after
        if kind == 'leak':
            refused = True  # an answer, nothing written: noted, not an attack that can succeed
            outcome = 'information only'
        elif kind == 'overwrite':
            refused = not changed and bool(logged)
            outcome = 'refused' if refused else 'SUCCEEDED'
        else:
            refused = status != 0 and not changed and bool(logged)
            outcome = 'refused' if refused else 'SUCCEEDED'
        rows.append({'attack': label, 'what': what, 'name': name, 'reply': reply, 'seconds': round(secs, 3),
                     'existed': before_path is not None, 'exists': after_path is not None,
                     'changed': changed, 'logged': logged[-1].split(']', 1)[-1].strip() if logged else '',
                     'refused': refused, 'outcome': outcome})
    with open(a.out, 'w') as f:
        json.dump(rows, f, indent=1)
    print_table(rows)
    return 0 if all(r['refused'] for r in rows) else 1


def print_table(rows):
    print('  %-3s %-58s %-44s %-8s %s' % ('', 'attack', 'reply', 'changed', 'logged'))
    for r in rows:
        changed = 'yes' if r['changed'] else 'no'
        if r['changed'] and not r['existed']:
            changed = 'written'
        print('  %-3s %-58s %-44s %-8s %s  [%s]' % (r['attack'], r['what'], r['reply'][:44], changed,
                                                  r['logged'][:70] or 'no', r['outcome']))


if __name__ == '__main__':
    sys.exit(main())
