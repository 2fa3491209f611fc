#pragma once

// Notice of mount-table changes. On Linux the kernel marks /proc/self/mounts
// for poll() (POLLPRI and POLLERR) each time a volume is mounted or
// unmounted in the process's mount namespace; a thread of this object waits
// for that and reports each change, so that the worker looks at the drives
// at once instead of at its next periodic scan. Any other mount table (a
// plain file, another system) is not watched: the periodic scan remains.

#include "kiv_thread.h"

#include <functional>
#include <string>

class MountWatch
{
public:
	/// Starts watching `strMountTable` when it is the kernel's mount table;
	/// `onChange` is called on the watch's own thread after each change (it
	/// must be quick and safe to call from any thread).
	MountWatch(const std::string &strMountTable, std::function<void()> onChange);
	/// Stops the thread (at once: its wait ends on the stop signal) and joins it.
	~MountWatch();
	MountWatch(const MountWatch &) = delete;
	MountWatch &operator=(const MountWatch &) = delete;

	/// Whether changes are watched (false: only the periodic scan notices them).
	bool IsWatching() const { return m_bThreadStarted; }

private:
	static void *ThreadEntry(void *pArg);
	void ThreadBody();

	std::function<void()> m_onChange;
	int m_iTableFd = -1;
	int m_iStopFd = -1;
	KivThreadHandle m_thread{};
	bool m_bThreadStarted = false;
};
