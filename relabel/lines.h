// The job's statement lines, each named once: the statements record them before their first call, and
// the tests read this table (its comments are the statements as the job's source writes them).
#pragma once

namespace tarnwick {

enum Line : int {
  kImportOs = 1,                // import os
  kImportSys = 2,               // import sys
  kImportShutil = 3,            // import shutil
  kImportEtree = 4,             // from xml import etree
  kImportElementTree = 5,       // from xml.etree import ElementTree
  kInDir = 7,                   // in_dir = sys.argv[1]
  kOutDir = 8,                  // out_dir = sys.argv[2]
  kTestOutDir = 10,             // if not os.path.exists(out_dir):
  kMakeOutDir = 11,             // os.makedirs(out_dir)
  kJpgInDir = 13,               // jpg_in_dir = os.path.join(in_dir, "JPEGImages")
  kXmlInDir = 14,               // xml_in_dir = os.path.join(in_dir, "Annotations")
  kJpgOutDir = 15,              // jpg_out_dir = os.path.join(out_dir, "JPEGImages")
  kXmlOutDir = 16,              // xml_out_dir = os.path.join(out_dir, "Annotations")
  kTestJpgOutDir = 18,          // if not os.path.exists(jpg_out_dir):
  kMakeJpgOutDir = 19,          // os.makedirs(jpg_out_dir)
  kTestXmlOutDir = 20,          // if not os.path.exists(xml_out_dir):
  kMakeXmlOutDir = 21,          // os.makedirs(xml_out_dir)
  kListNames = 23,              // names = os.listdir(xml_in_dir)
  kCountNames = 24,             // num = len(names)
  kForEachPosition = 26,        // for i in range(num):
  kSplitName = 27,              // basename, ext = os.path.splitext(names[i])
  kXmlInFile = 28,              // xml_in_file = os.path.join(xml_in_dir, basename + ".xml")
  kParse = 29,                  // tree = ElementTree.parse(xml_in_file)
  kGetRoot = 30,                // root = tree.getroot()
  kForEachName = 32,            // for name in root.iter("name"):
  kTestText = 33,               // if name.text is not None:
  kLowerText = 34,              // name.text = name.text.lower()
  kXmlOutFile = 36,             // xml_out_file = os.path.join(xml_out_dir, basename + ".xml")
  kWrite = 37,                  // tree.write(xml_out_file, encoding="utf-8")
  kJpgInFile = 39,              // jpg_in_file = os.path.join(jpg_in_dir, basename + ".jpg")
  kJpgOutFile = 40,             // jpg_out_file = os.path.join(jpg_out_dir, basename + ".jpg")
  kCopyImage = 41,              // shutil.copy(jpg_in_file, jpg_out_file)
  kPrintProgress = 43,          // print("{}/{} {:20} lowercase".format(i + 1, num, basename))
};

// The source ids of the statements' files, for their implementation positions (module/failure.h).
inline constexpr int kSourceOutputTree = 2;
inline constexpr int kSourceConversion = 3;

}  // namespace tarnwick
