#pragma once

// A real ext4 volume for tests: an image file formatted with mkfs.ext4 and
// loop-mounted on a folder, unmounted and removed again at the end. Needs
// root and loop devices; tests check Available() first and skip otherwise:
//
//   if (!LoopMount::Available()) GTEST_SKIP() << LoopMount::UnavailableReason();

#include "test_util.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LoopMount
{
public:
	/// True when this process can make loop mounts (root, mkfs.ext4 and a
	/// loop device). Checked once per process.
	static bool Available();
	/// Why Available() is false (empty when it is true).
	static std::string UnavailableReason();

	/// Formats an image of `sizeBytes` and mounts it on `mountPoint`, which is
	/// created when missing (its name may contain spaces). Check ok() after.
	LoopMount(const std::string &mountPoint, uint64_t sizeBytes = 8 * 1024 * 1024);
	/// As above, with a mount point named `name` in a private temporary folder.
	explicit LoopMount(uint64_t sizeBytes = 8 * 1024 * 1024, const std::string &name = "korvel volume");
	/// Unmounts (lazily when busy), which also detaches the loop device, and
	/// removes the image and any folder the object created.
	~LoopMount();
	LoopMount(const LoopMount &) = delete;
	LoopMount &operator=(const LoopMount &) = delete;

	/// True when the volume is mounted.
	bool ok() const { return m_bMounted; }
	/// What went wrong when ok() is false.
	const std::string &error() const { return m_strError; }
	/// The mount point.
	const std::string &path() const { return m_strMountPoint; }
	/// The mount point as a wide string.
	std::wstring wpath() const;

	/// Unmounts now (lazily when busy: what is open stays readable, but the
	/// path shows the bare mount point). The destructor then only cleans up.
	void Unmount();

	/// Fills the volume with a filler file until no byte more fits (root may
	/// also use the reserved blocks, so the volume is formatted without any).
	/// Returns false when the volume did not become full.
	bool FillUp();
	/// Removes the filler file again.
	void ReleaseFill();
	/// Fills the volume until at most `bytes` remain free (at least that
	/// much less one block). False when it could not.
	bool FillUpTo(uint64_t bytes);

	/// As if the drive were pulled out: the file system is shut down without
	/// writing what is still in memory, so every later access fails. Files
	/// still open must be closed before PlugBackIn.
	bool PullOut();
	/// Unmounts the volume and mounts its image again, as when a pulled drive
	/// is plugged back in. Returns ok().
	bool PlugBackIn();

private:
	void Mount(uint64_t sizeBytes);

	std::unique_ptr<TempDir> m_pWork; // holds the image (and the mount point when made here)
	std::string m_strMountPoint;
	std::string m_strImage;
	std::string m_strError;
	bool m_bCreatedMountPoint = false;
	bool m_bMounted = false;
};

/// Runs a program (no shell) with arguments and returns its exit status, or
/// -1 when it could not be started. Its output goes to `output` when given.
int RunProgram(const std::vector<std::string> &args, std::string *output = nullptr);
