/*
 * Gives tests a real ext4 volume on a loop device. Mount sizes an image file in a private
 * temporary folder, formats it and loop-mounts it at a given or private mount point, and the
 * destructor unmounts it and removes the mount point it made. Availability is probed once per
 * process and kept as a reason string. While the volume is mounted, FillUp and FillUpTo use up
 * free space through one filler file that ReleaseFill deletes. PullOut shuts the filesystem down
 * as if the drive were removed, and PlugBackIn then remounts the same image. RunProgram runs every
 * external tool and captures its combined output.
 */
#include "loop_mount.h"

#include "kiv_numstr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char kFillerName[] = "filler.bin";
// The shut-down request of ext4 (and XFS), and its flag for "drop the journal":
// what is not on the disk yet is lost, as when the drive is pulled.
const unsigned long kShutdownRequest = _IOR('X', 125, uint32_t);
const uint32_t kShutdownNoLogFlush = 2;

struct Availability
{
	bool bAvailable = false;
	std::string strReason;
};

// The probe runs once per process under call_once because it starts external programs. Later calls
// return the same result even if conditions have changed since.
const Availability &CheckAvailability()
{
	static Availability result;
	static std::once_flag once;
	std::call_once(once,
	               []
	               {
		               if (geteuid() != 0)
		               {
			               result.strReason = "loop-mounted volumes need root; run the tests as root";
			               return;
		               }
		               if (RunProgram({"mkfs.ext4", "-V"}) != 0)
		               {
			               result.strReason = "mkfs.ext4 is not installed (e2fsprogs)";
			               return;
		               }
		               // Either the loop control device or a first loop node counts as having loop
		               // devices.
		               if (access("/dev/loop-control", F_OK) != 0 && access("/dev/loop0", F_OK) != 0)
		               {
			               result.strReason = "no loop devices (/dev/loop-control missing)";
			               return;
		               }
		               std::string output;
		               // losetup -f fails when no loop device is free, and its output becomes part
		               // of the reason.
		               if (RunProgram({"losetup", "-f"}, &output) != 0)
		               {
			               result.strReason = "no free loop device: " + output;
			               return;
		               }
		               result.bAvailable = true;
	               });
	return result;
}
} // namespace

int RunProgram(const std::vector<std::string> &args, std::string *output)
{
	int fds[2];
	// O_CLOEXEC keeps both pipe ends out of the executed program. dup2 clears close-on-exec on the
	// copies at descriptors 1 and 2, so the child's stdout and stderr both go into the pipe.
	if (pipe2(fds, O_CLOEXEC) != 0) return -1;
	pid_t pid = fork();
	if (pid < 0)
	{
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	if (pid == 0)
	{
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		std::vector<char *> argv;
		for (const std::string &arg : args)
			argv.push_back(const_cast<char *>(arg.c_str()));
		argv.push_back(nullptr);
		// Programs of util-linux and e2fsprogs live in the sbin folders.
		setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
		execvp(argv[0], argv.data());
		// Reached only when exec fails. _exit with 127 leaves without running destructors of the
		// forked copy of the test process.
		_exit(127);
	}
	// The parent closes its write end so that read reports end of file once the child and its
	// descendants close theirs.
	close(fds[1]);
	std::string text;
	char buffer[1024];
	ssize_t n;
	// The output is drained before waitpid, so a child that fills the pipe cannot block forever.
	// EINTR retries the read, and other errors end it.
	while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
		if (n > 0) text.append(buffer, static_cast<size_t>(n));
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
	{
	}
	if (output) *output = text;
	// A child killed by a signal returns -1, the same as a failure to start.
	if (!WIFEXITED(status)) return -1;
	return WEXITSTATUS(status);
}

bool LoopMount::Available()
{
	return CheckAvailability().bAvailable;
}

std::string LoopMount::UnavailableReason()
{
	return CheckAvailability().strReason;
}

LoopMount::LoopMount(const std::string &mountPoint, uint64_t sizeBytes)
    : m_pWork(new TempDir("korvel-image")), m_strMountPoint(mountPoint)
{
	Mount(sizeBytes);
}

LoopMount::LoopMount(uint64_t sizeBytes, const std::string &name) : m_pWork(new TempDir("korvel-image"))
{
	m_strMountPoint = m_pWork->file(name);
	Mount(sizeBytes);
}

void LoopMount::Mount(uint64_t sizeBytes)
{
	if (!Available())
	{
		m_strError = UnavailableReason();
		return;
	}
	m_strImage = m_pWork->file("volume.img");
	// Empties an existing image, or creates it if missing, before sizing. Truncating to 0 and then
	// to sizeBytes leaves a file of zeros of exactly that size.
	if (truncate(m_strImage.c_str(), 0) != 0)
	{
		int fd = open(m_strImage.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		if (fd >= 0) close(fd);
	}
	if (truncate(m_strImage.c_str(), static_cast<off_t>(sizeBytes)) != 0)
	{
		m_strError = "cannot size image " + m_strImage + ": " + strerror(errno);
		return;
	}
	std::string output;
	// -m 0 reserves no blocks for root, so tests running as root can fill every free block. -F
	// formats a plain file without asking.
	if (RunProgram({"mkfs.ext4", "-q", "-F", "-m", "0", m_strImage}, &output) != 0)
	{
		m_strError = "mkfs.ext4 failed: " + output;
		return;
	}
	struct stat st;
	if (stat(m_strMountPoint.c_str(), &st) != 0)
	{
		if (mkdir(m_strMountPoint.c_str(), 0755) != 0)
		{
			m_strError = "cannot create mount point " + m_strMountPoint + ": " + strerror(errno);
			return;
		}
		// Only a mount point created here is removed by the destructor.
		m_bCreatedMountPoint = true;
	}
	if (RunProgram({"mount", "-o", "loop", m_strImage, m_strMountPoint}, &output) != 0)
	{
		m_strError = "mount failed: " + output;
		return;
	}
	m_bMounted = true;
}

void LoopMount::Unmount()
{
	if (!m_bMounted) return;
	// Falls back to a lazy unmount when the plain unmount fails, for example while the volume is
	// busy.
	if (RunProgram({"umount", m_strMountPoint}) != 0) RunProgram({"umount", "-l", m_strMountPoint});
	m_bMounted = false;
}

LoopMount::~LoopMount()
{
	Unmount();
	if (m_bCreatedMountPoint) rmdir(m_strMountPoint.c_str());
	// m_pWork removes the image and the private folder.
}

std::wstring LoopMount::wpath() const
{
	return Utf8ToWStr(m_strMountPoint);
}

bool LoopMount::FillUp()
{
	if (!m_bMounted) return false;
	std::string filler = m_strMountPoint + "/" + kFillerName;
	int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0) return false;
	static const char block[64 * 1024] = {};
	bool bFull = false;
	// Large writes first, then single bytes for the last partial block.
	for (size_t chunk = sizeof(block); chunk >= 1 && !bFull; chunk /= 16)
	{
		for (;;)
		{
			ssize_t n = write(fd, block, chunk);
			if (n < 0 && errno == EINTR) continue;
			if (n < 0 && errno == ENOSPC) break;
			if (n <= 0)
			{
				close(fd);
				return false;
			}
		}
		// The volume counts as full only once single-byte writes also hit ENOSPC.
		if (chunk == 1) bFull = true;
	}
	fsync(fd);
	close(fd);
	return bFull;
}

void LoopMount::ReleaseFill()
{
	if (m_bMounted) unlink((m_strMountPoint + "/" + kFillerName).c_str());
}

bool LoopMount::FillUpTo(uint64_t bytes)
{
	if (!m_bMounted) return false;
	struct statvfs st;
	if (statvfs(m_strMountPoint.c_str(), &st) != 0) return false;
	const uint64_t uFree = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
	// The target is already met (free space at or below bytes), so nothing is written.
	if (uFree <= bytes) return true;
	std::string filler = m_strMountPoint + "/" + kFillerName;
	int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0) return false;
	std::vector<char> block(64 * 1024, 0);
	// The filler grows by the free space above the target. For example, with 10 MiB free and bytes
	// at 1 MiB, 9 MiB is written.
	uint64_t uLeft = uFree - bytes;
	while (uLeft > 0)
	{
		const size_t stChunk = uLeft < block.size() ? static_cast<size_t>(uLeft) : block.size();
		ssize_t n = write(fd, block.data(), stChunk);
		if (n < 0 && errno == EINTR) continue;
		// Stops on ENOSPC or any other error. The final statvfs check alone decides the result.
		if (n <= 0) break;
		uLeft -= static_cast<uint64_t>(n);
	}
	fsync(fd);
	close(fd);
	return statvfs(m_strMountPoint.c_str(), &st) == 0 &&
	       static_cast<uint64_t>(st.f_bavail) * st.f_frsize <= bytes;
}

bool LoopMount::PullOut()
{
	if (!m_bMounted) return false;
	// The shutdown request is sent through a descriptor of the mount's root folder.
	int fd = open(m_strMountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) return false;
	uint32_t uFlags = kShutdownNoLogFlush;
	const bool bOk = ioctl(fd, kShutdownRequest, &uFlags) == 0;
	close(fd);
	return bOk;
}

bool LoopMount::PlugBackIn()
{
	if (!m_bMounted) return false;
	std::string output;
	// After PullOut the filesystem refuses I/O. Unmounting and mounting the same image again shows
	// only what reached the image before the shutdown.
	if (RunProgram({"umount", m_strMountPoint}, &output) != 0)
	{
		m_strError = "umount failed: " + output;
		return false;
	}
	// m_bMounted is cleared between the two steps, so a failed remount leaves the destructor no
	// unmount to attempt.
	m_bMounted = false;
	if (RunProgram({"mount", "-o", "loop", m_strImage, m_strMountPoint}, &output) != 0)
	{
		m_strError = "mount failed: " + output;
		return false;
	}
	m_bMounted = true;
	return true;
}
