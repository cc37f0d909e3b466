import os
import sys
import shutil
from xml import etree
from xml.etree import ElementTree

in_dir = sys.argv[1]
out_dir = sys.argv[2]

if not os.path.exists(out_dir):
    os.makedirs(out_dir)

jpg_in_dir = os.path.join(in_dir, "JPEGImages")
xml_in_dir = os.path.join(in_dir, "Annotations")
jpg_out_dir = os.path.join(out_dir, "JPEGImages")
xml_out_dir = os.path.join(out_dir, "Annotations")

if not os.path.exists(jpg_out_dir):
    os.makedirs(jpg_out_dir)
if not os.path.exists(xml_out_dir):
    os.makedirs(xml_out_dir)

names = os.listdir(xml_in_dir)
num = len(names)

for i in range(num):
    basename, ext = os.path.splitext(names[i])
    xml_in_file = os.path.join(xml_in_dir, basename + ".xml")
    tree = ElementTree.parse(xml_in_file)
    root = tree.getroot()

    for name in root.iter("name"):
        if name.text is not None:
            name.text = name.text.lower()

    xml_out_file = os.path.join(xml_out_dir, basename + ".xml")
    tree.write(xml_out_file, encoding="utf-8")

    jpg_in_file = os.path.join(jpg_in_dir, basename + ".jpg")
    jpg_out_file = os.path.join(jpg_out_dir, basename + ".jpg")
    shutil.copy(jpg_in_file, jpg_out_file)

    print("{}/{} {:20} lowercase".format(i + 1, num, basename))
