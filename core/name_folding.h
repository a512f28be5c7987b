#pragma once
// The form under which two file names are one name on the file systems
// that ignore letter case or tell no Unicode normal forms apart (NTFS and
// FAT on Windows, APFS and HFS+ on macOS): "Reef" and "reef", or "Café"
// with a composed "é" and with "e" plus a combining accent, are two files
// on Linux and one file there. Pure string work; never fails.

#include <string>
#include <string_view>

// `name` in Unicode normal form C with full case folding (Unicode's
// CaseFolding.txt, as utf8proc applies it), compatibility characters left
// as they are: two names that one of those file systems takes for the same
// file get the same folded form. Text that is not valid UTF-8 is returned
// unchanged (no such name reaches those file systems).
//   "Reef"                   => "reef"
//   "Cafe\u0301" (decomposed) => "caf\u00e9" (composed)
//   "STRASSE", "Straße"      => "strasse"
//   "\xff"                   => "\xff"
std::string folded_name(std::string_view name);
