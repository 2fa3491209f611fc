#pragma once

// The order in which a drive's disc images are listed: by file name, in
// natural order (runs of digits compare by their value, so disc2 comes
// before disc10) and without regard to letter case, the same on every drive
// and every run whatever order the file system lists them in.

#include "IWorker.h"

#include <string>
#include <vector>

/// True when `a` comes before `b` in the disc list's order. Names equal but
/// for case (or leading zeros) fall back to their code points, so the order
/// is total.
bool DiscNameLess(const std::wstring &a, const std::wstring &b);

/// Sorts the discs by DiscNameLess on their file names.
void SortDiscList(std::vector<DiscInfo> &lstDiscs);
