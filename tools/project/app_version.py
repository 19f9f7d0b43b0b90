#!/usr/bin/env python3
"""Makes a project app-version folder from a bundle of make package:
app_version.py BUNDLE_DIR APPS_DIR DOWNLOAD_DIR [SIGNATURES_DIR]
    ->  APPS_DIR/<version>/<platform>/

The files are those the bundle's version.xml names, whatever they are. The
download folder is shared by every platform, and both platforms' bundles
hold files of the same names (libraries, images): a file whose name the
download folder already holds with other contents is stored as
NAME__PLATFORM and keeps its own name in the task's folder as its logical
name. (The client runs the main program from the project folder, where its
$ORIGIN finds libraries under their physical names only: a renamed library
is not found, so the platform registered first keeps its names.)

Every file comes with its signature NAME.sig in SIGNATURES_DIR (make sign's
DIST/signatures/<bundle>/; default the bundle folder): the project holds no
code-signing key, and update_versions takes the signature from STORED.sig
beside the stored file."""
import os
import re
import filecmp
import shutil
import sys
import xml.etree.ElementTree as ET

SAFE = re.compile(r'^[A-Za-z0-9][A-Za-z0-9._+-]*$')


def make(bundle, apps, download, sigs=None):
    sigs = sigs or bundle
    base = os.path.basename(os.path.normpath(bundle))
    m = re.match(r'^corvane_([0-9]+\.[0-9]+)_([a-z0-9_]+-[a-z0-9_]+-[a-z0-9_-]+)$', base)
    if not m:
        sys.exit('app_version: %s is not a bundle folder (corvane_<version>_<platform>)' % bundle)
    version, platform = m.groups()
    tree = ET.parse(os.path.join(bundle, 'version.xml'))
    # Checked before the old folder goes: a bad bundle leaves the project's as it was.
    for f in tree.getroot().findall('file'):
        name = f.findtext('physical_name') or ''
        if not SAFE.match(name) or not os.path.isfile(os.path.join(bundle, name)):
            sys.exit('app_version: %s names a file that is not in the bundle: %r' % (bundle, name))
        if not os.path.isfile(os.path.join(sigs, name + '.sig')):
            sys.exit('app_version: %s has no signature %s.sig (make sign)' % (sigs, name))
    out = os.path.join(apps, version, platform)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    for f in tree.getroot().findall('file'):
        name = f.findtext('physical_name')
        there = os.path.join(download, name)
        clash = os.path.exists(there) and not filecmp.cmp(there, os.path.join(bundle, name), shallow=False)
        stored = '%s__%s' % (name, platform) if clash else name
        if stored != name:
            f.find('physical_name').text = stored
            if f.find('logical_name') is None and f.find('main_program') is None:
                ET.SubElement(f, 'logical_name').text = name
        shutil.copy2(os.path.join(bundle, name), os.path.join(out, stored))
        shutil.copy2(os.path.join(sigs, name + '.sig'), os.path.join(out, stored + '.sig'))
    tree.write(os.path.join(out, 'version.xml'))
    print('%s: %d files' % (out, len(tree.getroot().findall('file'))))


if __name__ == '__main__':
    if len(sys.argv) not in (4, 5):
        sys.exit('usage: app_version.py BUNDLE_DIR APPS_DIR DOWNLOAD_DIR [SIGNATURES_DIR]')
    make(*sys.argv[1:])
