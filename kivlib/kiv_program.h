#pragma once

// Where the running program lives: the folder of its executable as the
// system reports it, whatever name or link the program was started by.

#include <string>

/// The running executable's full path with every link resolved (Linux:
/// /proc/self/exe; macOS: the executable-path call). False when the system
/// cannot tell.
bool GetProgramPath(std::string &path);

/// The folder that holds the running executable (links resolved), without a
/// trailing "/". False when the system cannot tell.
bool GetProgramFolder(std::string &folder);
