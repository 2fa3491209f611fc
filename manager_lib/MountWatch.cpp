/*
 * Runs one thread that polls the kernel's mount table together with an eventfd. It calls the
 * change callback each time the table signals, and it ends when the destructor writes to the
 * eventfd.
 */
#include "MountWatch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

MountWatch::MountWatch(const std::string &strMountTable, std::function<void()> onChange)
    : m_onChange(std::move(onChange))
{
	// Only the kernel's table reports changes; a plain file would never do so.
	struct statfs fs;
	if (statfs(strMountTable.c_str(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return;
	m_iTableFd = open(strMountTable.c_str(), O_RDONLY | O_CLOEXEC);
	m_iStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	// If either descriptor fails to open, no thread starts, and the destructor closes whichever
	// one did open.
	if (m_iTableFd < 0 || m_iStopFd < 0) return;
	m_bThreadStarted = ThreadCreate(m_thread, &MountWatch::ThreadEntry, this);
}

MountWatch::~MountWatch()
{
	if (m_bThreadStarted)
	{
		const uint64_t uOne = 1;
		// Adding 1 to the eventfd counter makes it readable, so the thread's poll returns with
		// fds[1] set; only EINTR is retried.
		while (write(m_iStopFd, &uOne, sizeof(uOne)) < 0 && errno == EINTR)
		{
		}
		ThreadJoin(m_thread);
	}
	if (m_iStopFd >= 0) close(m_iStopFd);
	if (m_iTableFd >= 0) close(m_iTableFd);
}

void *MountWatch::ThreadEntry(void *pArg)
{
	static_cast<MountWatch *>(pArg)->ThreadBody();
	return nullptr;
}

void MountWatch::ThreadBody()
{
	for (;;)
	{
		struct pollfd fds[2] = {{m_iTableFd, POLLPRI, 0}, {m_iStopFd, POLLIN, 0}};
		const int iReady = poll(fds, 2, -1);
		if (iReady < 0 && errno == EINTR) continue;
		// The thread ends on a poll error, on any event on the stop descriptor, or if the table
		// descriptor is invalid.
		if (iReady < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return;
		// The kernel reports each change once: the next poll waits again.
		if (fds[0].revents & (POLLPRI | POLLERR)) m_onChange();
	}
}
