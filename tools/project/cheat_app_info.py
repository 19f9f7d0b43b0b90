#!/usr/bin/env python3
"""The cheating host's anonymous-platform app_info.xml: the honest bundle's
files (whatever its app_info.xml lists) with cv_cheat as the main program
and cv_forge beside it. cheat_app_info.py BUNDLE_APP_INFO OUT"""
import sys
import xml.etree.ElementTree as ET


def make(src, out):
    tree = ET.parse(src)
    root = tree.getroot()
    for name in ('cv_cheat', 'cv_forge'):
        fi = ET.Element('file_info')
        ET.SubElement(fi, 'name').text = name
        ET.SubElement(fi, 'executable')
        root.insert(1, fi)
    av = root.find('app_version')
    for ref in av.findall('file_ref'):
        if ref.find('main_program') is not None:
            ref.remove(ref.find('main_program'))
            ET.SubElement(ref, 'open_name').text = 'corvane'
    ref = ET.SubElement(av, 'file_ref')
    ET.SubElement(ref, 'file_name').text = 'cv_cheat'
    ET.SubElement(ref, 'main_program')
    ref = ET.SubElement(av, 'file_ref')
    ET.SubElement(ref, 'file_name').text = 'cv_forge'
    tree.write(out)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: cheat_app_info.py BUNDLE_APP_INFO OUT')
    make(sys.argv[1], sys.argv[2])
