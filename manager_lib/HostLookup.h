#pragma once

// Host name lookup that the caller can give up on: the C library resolves
// the name on its own thread while the caller waits in short steps, so a
// name server that never answers holds up a download only as long as the
// caller allows.

#include <functional>
#include <string>

/// Resolves `strHost` to dotted IPv4 text in `strAddress`. Dotted text is
/// taken as it is. Between waits of at most 100 ms `giveUp` is asked; when it
/// answers true the lookup is abandoned (the C library finishes it on its own
/// thread) and the result is false, as it is for a name that does not
/// resolve.
bool LookUpHost(const std::string &strHost, std::string &strAddress, const std::function<bool()> &giveUp);
