// The drive-software install onto real drives: a loop-mounted ext4 volume
// (nearly full, pulled out mid-install, a file that refuses to be replaced),
// hostile packages (a zip bomb, an entry that lies about its size, entries
// outside the korvel folder) and links on the drive that point elsewhere.
// Whatever fails, the drive keeps its old files byte for byte.

#include "StagedInstall.h"

#include "loop_mount.h"
#include "test_util.h"
#include "test_zip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

std::string Pattern(size_t size, uint32_t seed)
{
	std::string out;
	out.reserve(size);
	for (size_t i = 0; i < size; ++i)
	{
		seed = seed * 1103515245u + 12345u;
		out.push_back(static_cast<char>(seed >> 24));
	}
	return out;
}

/// A drive holding drive software 1.0: a launcher, a library file, the
/// manifest, and a disc folder.
void MakeOldDrive(const std::string &root)
{
	for (const char *folder : {"/korvel", "/korvel/lib", "/disc"})
		ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0);
	WriteTextFile(root + "/korvel/launcher.sh", "#!/bin/sh\necho old launcher 1.0\n");
	WriteTextFile(root + "/korvel/lib/big.bin", Pattern(100000, 1));
	WriteTextFile(root + "/korvel/manifest.json.txt", "{\"version\":{\"major\":1,\"minor\":0,\"build\":0}}");
	WriteTextFile(root + "/disc/policy.json.txt", "{}");
	sync();
}

/// Runs a whole install and returns the text it failed with ("" for none).
std::string Install(const std::string &package, const std::string &root)
{
	return ThrownMessage([&] { StagedInstall(package, root).Run(); });
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &text, const std::string &suffix)
{
	return text.size() >= suffix.size() &&
	       text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes a file immutable (ext4), so that it can be neither replaced nor
// moved; undone at the end.
class ImmutableFile
{
public:
	explicit ImmutableFile(const std::string &path) : m_strPath(path) { m_bSet = SetFlag(true); }
	~ImmutableFile()
	{
		if (m_bSet) SetFlag(false);
	}
	ImmutableFile(const ImmutableFile &) = delete;
	ImmutableFile &operator=(const ImmutableFile &) = delete;
	bool ok() const { return m_bSet; }

private:
	bool SetFlag(bool bOn)
	{
		int fd = open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) return false;
		int nFlags = 0;
		bool bOk = ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0;
		nFlags = bOn ? (nFlags | FS_IMMUTABLE_FL) : (nFlags & ~FS_IMMUTABLE_FL);
		bOk = bOk && ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0;
		close(fd);
		return bOk;
	}
	std::string m_strPath;
	bool m_bSet = false;
};

#define REQUIRE_LOOP_MOUNT()                                                                                 \
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted drive: " << LoopMount::UnavailableReason()

const std::string kNewLauncher = "#!/bin/sh\necho new launcher 2.0\n";

TEST(StagedInstallTest, InstallsFilesWithTheirModesAndKeepsWhatThePackageDoesNotName)
{
	TempDir dir;
	const std::string root = dir.file("Korvel Drive");
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	MakeOldDrive(root);
	WritePackage(dir.file("pkg.zip"), {{"korvel/", "", 0755},
	                                   {"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/lib/big.bin", Pattern(300000, 2), 0644},
	                                   {"korvel/share/doc/", "", 0755},
	                                   {"korvel/share/doc/readme.txt", "read me", 0600}});
	const mode_t oldMask = umask(077); // folders still come out 0755

	EXPECT_EQ(Install(dir.file("pkg.zip"), root + "/"), "");
	umask(oldMask);
	std::map<std::string, std::string> after = SnapshotTree(root);
	EXPECT_EQ(after["korvel/launcher.sh"], "file 493 " + kNewLauncher);       // 0755
	EXPECT_EQ(after["korvel/lib/big.bin"], "file 420 " + Pattern(300000, 2)); // 0644
	EXPECT_EQ(after["korvel/share"], "folder 493");
	EXPECT_EQ(after["korvel/share/doc"], "folder 493");
	EXPECT_EQ(after["korvel/share/doc/readme.txt"], "file 420 read me");
	EXPECT_EQ(after["korvel/manifest.json.txt"].substr(0, 9), "file 420 "); // not in the package: kept
	EXPECT_EQ(after.count("korvel/.korvel-staging"), 0u);
	EXPECT_EQ(after["disc/policy.json.txt"], "file 420 {}");
}

TEST(StagedInstallTest, NearlyFullDriveIsRefusedBeforeAnythingIsWritten)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	// The new library file does not compress, so it needs its full size.
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/lib/big.bin", Pattern(3000000, 3), 0644}});
	ASSERT_TRUE(volume.FillUpTo(2 * 1024 * 1024));
	const std::map<std::string, std::string> before = SnapshotTree(volume.path());

	const std::string error = Install(dir.file("pkg.zip"), volume.path());
	EXPECT_TRUE(StartsWith(error, "Not enough free space on the drive at " + volume.path() +
	                                  ": the drive software needs "))
	    << error;
	EXPECT_EQ(SnapshotTree(volume.path()), before);
}

TEST(StagedInstallTest, DriveThatFillsUpWhileUnpackingKeepsItsOldFiles)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/lib/big.bin", Pattern(2000000, 4), 0644}});
	const std::map<std::string, std::string> before = SnapshotTree(volume.path());

	// Something else takes the space after the check: the first file is
	// staged, the second finds the drive full.
	std::string error = ThrownMessage(
	    [&]
	    {
		    StagedInstall install(dir.file("pkg.zip"), volume.path());
		    install.Prepare();
		    ASSERT_TRUE(install.StageNext());
		    ASSERT_TRUE(volume.FillUp());
		    while (install.StageNext())
		    {
		    }
		    install.Commit();
	    });
	// Either the staged library file or its staged folder finds no room.
	EXPECT_TRUE(
	    EndsWith(error, "/korvel/.korvel-staging/new/lib: No space left on device; the drive software "
	                    "on it was not changed") ||
	    error == "Unable to write to file " + volume.path() +
	                 "/korvel/lib/big.bin: No space left on device; the drive software on it was not changed")
	    << error;
	EXPECT_EQ(SnapshotTree(volume.path()), before); // the staging folder is gone too
	volume.ReleaseFill();
}

TEST(StagedInstallTest, HostilePackagesAreRefusedAndTheDriveKeepsItsOldFiles)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	const std::string drive = volume.path();

	struct Case
	{
		const char *what;
		std::function<void(const std::string &)> write;
		std::string errorStart;
	};
	const std::string lie = Pattern(200000, 5);
	const std::vector<Case> cases = {
	    // About 1 MB that unpacks to 1 GiB of zeros over the launcher.
	    {"zip bomb", [](const std::string &path) { WriteZeroBomb(path, "korvel/launcher.sh", 1024); },
	     "The drive-software package "},
	    // Records 1000 bytes (and their checksum) but holds 200000.
	    {"entry larger than it says",
	     [&](const std::string &path)
	     {
		     zipFile zf = OpenZip(path);
		     AddRawEntry(zf, "korvel/launcher.sh", RawDeflate(lie), 1000,
		                 crc32(0L, reinterpret_cast<const Bytef *>(lie.data()), 1000));
		     zipClose(zf, nullptr);
	     },
	     "Unzipping failed: korvel/launcher.sh inside .zip file does not unpack to the size it records"},
	    // Damaged data in the second entry, after the first was unpacked.
	    {"damaged data",
	     [&](const std::string &path)
	     {
		     zipFile zf = OpenZip(path);
		     const std::string good = kNewLauncher;
		     AddRawEntry(
		         zf, "korvel/launcher.sh", RawDeflate(good), good.size(),
		         crc32(0L, reinterpret_cast<const Bytef *>(good.data()), static_cast<uInt>(good.size())));
		     AddRawEntry(zf, "korvel/lib/big.bin", RawDeflate(lie), lie.size(), 12345);
		     zipClose(zf, nullptr);
	     },
	     "Unzipping failed: Error reading from .zip file. It may be corrupt."},
	    {"file outside the korvel folder",
	     [](const std::string &path) {
		     WritePackage(path, {{"korvel/launcher.sh", kNewLauncher}, {"disc/policy.json.txt", "evil"}});
	     },
	     "The drive-software package "},
	    {"the installer's own folder name",
	     [](const std::string &path) {
		     WritePackage(path,
		                  {{"korvel/.korvel-staging/new/x", "evil"}, {"korvel/launcher.sh", kNewLauncher}});
	     },
	     "The drive-software package "},
	    {"escaping name",
	     [](const std::string &path) {
		     WritePackage(path, {{"korvel/../escape.txt", "evil"}});
	     },
	     "Unzipping failed: Unsafe file name inside .zip file: korvel/../escape.txt"},
	    {"not a zip archive", [](const std::string &path) { WriteTextFile(path, "no archive here"); },
	     "Unable to open zip file (it may have errors): "},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::string package = dir.file(std::string(c.what) + ".zip");
		c.write(package);
		const std::map<std::string, std::string> before = SnapshotTree(drive);
		const std::string error = Install(package, drive);
		EXPECT_TRUE(StartsWith(error, c.errorStart)) << error;
		EXPECT_EQ(SnapshotTree(drive), before);
		EXPECT_FALSE(PathExists(drive + "/escape.txt"));
	}
}

TEST(StagedInstallTest, LinksOnTheDriveAreReplacedOrRefusedButNeverWrittenThrough)
{
	TempDir dir;
	TempDir outside{"korvel-outside"};
	WriteTextFile(outside.file("victim.txt"), "precious data outside the drive");
	ASSERT_EQ(mkdir(outside.file("folder").c_str(), 0700), 0);
	WriteTextFile(outside.file("folder/big.bin"), "outside library");
	WritePackage(dir.file("pkg.zip"),
	             {{"korvel/launcher.sh", kNewLauncher, 0755}, {"korvel/lib/big.bin", "new library", 0644}});
	const std::map<std::string, std::string> outsideBefore = SnapshotTree(outside.path());

	// A linked launcher is replaced by a real file; what it pointed to stays.
	{
		const std::string root = dir.file("drive1");
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		MakeOldDrive(root);
		ASSERT_EQ(unlink((root + "/korvel/launcher.sh").c_str()), 0);
		ASSERT_EQ(symlink(outside.file("victim.txt").c_str(), (root + "/korvel/launcher.sh").c_str()), 0);
		EXPECT_EQ(Install(dir.file("pkg.zip"), root), "");
		struct stat st;
		ASSERT_EQ(lstat((root + "/korvel/launcher.sh").c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(ReadTextFile(root + "/korvel/launcher.sh"), kNewLauncher);
	}
	// A linked folder on the way, or a linked korvel folder, is refused.
	struct Case
	{
		const char *what;
		const char *link;
		const char *target;
		const char *errorStart;
	};
	const std::vector<Case> cases = {
	    {"linked lib folder", "/korvel/lib", "folder", "Cannot install korvel/lib/big.bin: "},
	    {"linked korvel folder", "/korvel", "", "Cannot use the folder "},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::string root = dir.file(std::string("drive ") + c.what);
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		MakeOldDrive(root);
		ASSERT_TRUE(RemoveTree(root + c.link));
		ASSERT_EQ(symlink(outside.file(c.target).c_str(), (root + c.link).c_str()), 0);
		const std::map<std::string, std::string> before = SnapshotTree(root);
		const std::string error = Install(dir.file("pkg.zip"), root);
		EXPECT_TRUE(StartsWith(error, c.errorStart)) << error;
		EXPECT_EQ(SnapshotTree(root), before);
	}
	EXPECT_EQ(SnapshotTree(outside.path()), outsideBefore);
}

TEST(StagedInstallTest, AFileThatCannotBeReplacedPutsBackWhatWasAlreadyMoved)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	// The launcher and a new folder move in first; the library file, last,
	// refuses to be replaced.
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/new/tool.bin", "tool", 0644},
	                                   {"korvel/lib/big.bin", "new library", 0644}});
	ImmutableFile locked(volume.path() + "/korvel/lib/big.bin");
	if (!locked.ok()) GTEST_SKIP() << "cannot make a file immutable here";
	const std::map<std::string, std::string> before = SnapshotTree(volume.path());

	const std::string error = Install(dir.file("pkg.zip"), volume.path());
	EXPECT_EQ(error,
	          "Unable to replace " + volume.path() +
	              "/korvel/lib/big.bin: Operation not permitted; the previous drive software was put back");
	EXPECT_EQ(SnapshotTree(volume.path()), before);
}

TEST(StagedInstallTest, ADrivePulledOutWhileUnpackingHasItsOldFilesWhenPluggedBackIn)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(16 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/lib/big.bin", Pattern(2000000, 6), 0644},
	                                   {"korvel/lib/more.bin", Pattern(1000, 7), 0644}});
	const std::map<std::string, std::string> before = SnapshotTree(volume.path());

	std::string error = ThrownMessage(
	    [&]
	    {
		    StagedInstall install(dir.file("pkg.zip"), volume.path());
		    install.Prepare();
		    ASSERT_TRUE(install.StageNext());
		    ASSERT_TRUE(volume.PullOut());
		    while (install.StageNext())
		    {
		    }
		    install.Commit();
	    });
	EXPECT_NE(error.find(": Input/output error; the drive software on it was not changed"), std::string::npos)
	    << error;

	ASSERT_TRUE(volume.PlugBackIn()) << volume.error();
	std::map<std::string, std::string> replugged = SnapshotTree(volume.path());
	replugged.erase("korvel/.korvel-staging"); // may survive: the drive was gone
	for (auto it = replugged.begin(); it != replugged.end();)
		it = StartsWith(it->first, "korvel/.korvel-staging/") ? replugged.erase(it) : std::next(it);
	EXPECT_EQ(replugged, before);

	// The next install clears what the cut-short one left and succeeds.
	EXPECT_EQ(Install(dir.file("pkg.zip"), volume.path()), "");
	EXPECT_EQ(ReadTextFile(volume.path() + "/korvel/lib/big.bin"), Pattern(2000000, 6));
	EXPECT_FALSE(PathExists(volume.path() + "/korvel/.korvel-staging"));
}

} // namespace

namespace
{

TEST(StagedInstallTest, AByteFlippedOnTheDriveAfterWritingIsCaughtByTheReadBack)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(16 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeOldDrive(volume.path());
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", kNewLauncher, 0755},
	                                   {"korvel/lib/big.bin", Pattern(300000, 8), 0644},
	                                   {"korvel/lib/more.bin", Pattern(1000, 9), 0644}});
	const std::map<std::string, std::string> before = SnapshotTree(volume.path());

	// After big.bin has been written and flushed, one byte of it changes on
	// the drive, as on a flash drive that fails silently.
	std::vector<std::string> lstWritten;
	const std::string error = ThrownMessage(
	    [&]
	    {
		    StagedInstall install(dir.file("pkg.zip"), volume.path());
		    install.SetWrittenHook(
		        [&](int nFolder, const std::string &leaf, const std::string &path)
		        {
			        lstWritten.push_back(path);
			        if (path != "lib/big.bin") return;
			        const int fd = openat(nFolder, leaf.c_str(), O_RDWR | O_CLOEXEC);
			        ASSERT_GE(fd, 0);
			        char c = 0;
			        ASSERT_EQ(1, pread(fd, &c, 1, 123456));
			        c = static_cast<char>(c ^ 0x10);
			        ASSERT_EQ(1, pwrite(fd, &c, 1, 123456));
			        ASSERT_EQ(0, fsync(fd));
			        close(fd);
		        });
		    install.Run();
	    });
	EXPECT_EQ(0u, error.find("The file " + volume.path() +
	                         "/korvel/lib/big.bin read back from the drive "
	                         "differs from what was written"))
	    << error;
	EXPECT_TRUE(EndsWith(error, ": the drive may be failing; the drive software on it was not changed"))
	    << error;
	// It stopped at the damaged file, and nothing was moved into place.
	EXPECT_EQ((std::vector<std::string>{"launcher.sh", "lib/big.bin"}), lstWritten);
	EXPECT_EQ(SnapshotTree(volume.path()), before);

	// Written faithfully, the same package installs.
	EXPECT_EQ(Install(dir.file("pkg.zip"), volume.path()), "");
	EXPECT_EQ(ReadTextFile(volume.path() + "/korvel/lib/big.bin"), Pattern(300000, 8));
}

} // namespace

namespace
{

/// A package of `count` files spread over a few folders, large enough to be
/// flushed and read back in several batches.
std::vector<PkgEntry> ManyFiles(int count)
{
	std::vector<PkgEntry> files;
	for (int i = 0; i < count; ++i)
		files.push_back({"korvel/set" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin",
		                 Pattern(static_cast<size_t>(1000 + i * 37), static_cast<uint32_t>(i)), 0644});
	return files;
}

TEST(StagedInstallTest, EveryFileOfAManyBatchInstallIsReadBackInOrderAndADamagedOneStopsIt)
{
	TempDir dir;
	const std::string root = dir.file("drive");
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	MakeOldDrive(root);
	const std::vector<PkgEntry> files = ManyFiles(150);
	WritePackage(dir.file("pkg.zip"), files);
	const std::map<std::string, std::string> before = SnapshotTree(root);

	// A byte of a file in a later batch changes after it was flushed.
	const std::string damaged = files[100].name.substr(7);
	std::vector<std::string> lstWritten;
	const auto hook = [&](int nFolder, const std::string &leaf, const std::string &path)
	{
		lstWritten.push_back(path);
		if (path != damaged) return;
		const int fd = openat(nFolder, leaf.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(1, pwrite(fd, "!", 1, 500));
		ASSERT_EQ(0, fsync(fd));
		close(fd);
	};
	const std::string error = ThrownMessage(
	    [&]
	    {
		    StagedInstall install(dir.file("pkg.zip"), root);
		    install.SetWrittenHook(hook);
		    install.Run();
	    });
	EXPECT_EQ(0u, error.find("The file " + root + "/korvel/" + damaged + " read back from the drive differs"))
	    << error;
	ASSERT_EQ(lstWritten.size(), 101u);
	for (size_t i = 0; i < lstWritten.size(); ++i)
		EXPECT_EQ(lstWritten[i], files[i].name.substr(7));
	EXPECT_EQ(SnapshotTree(root), before);

	lstWritten.clear();
	const std::string clean = ThrownMessage(
	    [&]
	    {
		    StagedInstall install(dir.file("pkg.zip"), root);
		    install.SetWrittenHook([&](int, const std::string &, const std::string &path)
		                           { lstWritten.push_back(path); });
		    install.Run();
	    });
	EXPECT_EQ(clean, "");
	EXPECT_EQ(lstWritten.size(), files.size());
	const std::map<std::string, std::string> after = SnapshotTree(root);
	for (const PkgEntry &file : files)
		EXPECT_EQ(after.at(file.name), "file 420 " + file.data) << file.name;
}

TEST(StagedInstallTest, AnInstallReleasedBetweenStepsLeavesTheDriveAsItWas)
{
	TempDir dir;
	const std::string root = dir.file("drive");
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	MakeOldDrive(root);
	WritePackage(dir.file("pkg.zip"), ManyFiles(150));
	const std::map<std::string, std::string> before = SnapshotTree(root);

	// Stopped in the first batch, and again after one batch was flushed and
	// read back (while the unpacking thread is still at work).
	for (const int iSteps : {3, 80})
	{
		SCOPED_TRACE(iSteps);
		{
			StagedInstall install(dir.file("pkg.zip"), root);
			install.Prepare();
			for (int i = 0; i < iSteps; ++i)
				ASSERT_TRUE(install.StageNext());
		}
		EXPECT_EQ(SnapshotTree(root), before);
	}
}

} // namespace
