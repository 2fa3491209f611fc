#pragma once

// Tidying of the cache folder: downloaded packages that no update needs any
// more (superseded drive software, a manager build that was installed, a
// download cut short by a crash) are removed, so they do not pile up.

#include <set>
#include <string>
#include <vector>

/// Removes the packages in `cacheFolder` that are not in `keepPaths`. A
/// package is a regular file directly in the folder that holds a zip archive
/// (it starts with a zip signature), whatever its name: the cache folder's
/// other files (settings, manifests, the disc database) are not archives.
/// `keepPaths` holds full paths formed as cacheFolder + "/" + name. Folders,
/// symbolic links and files that cannot be read are left alone, and a file
/// that cannot be removed stays. Returns the names removed. The caller makes
/// sure that no running download or install uses a package it does not keep.
std::vector<std::wstring> RemoveUnneededPackages(const std::wstring &cacheFolder,
                                                 const std::set<std::wstring> &keepPaths);
