#include "kiv_program.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace
{
/// The canonical form of a path (links resolved); false when it cannot be made.
bool Resolve(const char *szPath, std::string &resolved)
{
	char *pReal = realpath(szPath, nullptr);
	if (!pReal) return false;
	resolved = pReal;
	free(pReal);
	return true;
}
} // namespace

bool GetProgramPath(std::string &path)
{
#ifdef __APPLE__
	uint32_t uSize = 0;
	_NSGetExecutablePath(nullptr, &uSize);
	std::vector<char> buffer(uSize + 1, '\0');
	if (_NSGetExecutablePath(buffer.data(), &uSize) != 0) return false;
	return Resolve(buffer.data(), path);
#else
	// The kernel's link names the executable itself, not the name or the
	// link it was started by.
	return Resolve("/proc/self/exe", path);
#endif
}

bool GetProgramFolder(std::string &folder)
{
	std::string path;
	if (!GetProgramPath(path)) return false;
	const std::string::size_type pos = path.find_last_of('/');
	if (pos == std::string::npos) return false;
	folder = pos == 0 ? std::string("/") : path.substr(0, pos);
	return true;
}
