#pragma once

// Checking every disc image on a drive on a thread of its own, for the
// window's "Verify disc images" command.

#include <cstdint>
#include <string>
#include <vector>

/// Where a verification run stands; a copy taken under the verifier's lock.
struct DiscVerifyProgress
{
	/// A run was started and has not ended yet.
	bool bRunning = false;
	/// The run ended (finished, cancelled or failed to start on the drive).
	bool bFinished = false;
	/// The run was cancelled before it checked every image.
	bool bCancelled = false;
	/// Images found on the drive, and how many have been checked.
	size_t stImages = 0;
	size_t stChecked = 0;
	/// Bytes of all images, and bytes hashed so far.
	uint64_t uTotalBytes = 0;
	uint64_t uDoneBytes = 0;
	/// File name of the image being checked (UTF-8).
	std::string strCurrent;
	/// One line per damaged image: its file name, a colon and what is wrong.
	std::vector<std::string> lstDamaged;
	/// A problem with the drive itself (its disc folder cannot be read).
	std::string strError;
};

/// Checks every ".ldimg" image in a drive's "disc" folder as
/// `korvel-ldimg verify` does: each entry's MD5 and the whole-file digest.
/// The work runs on a thread the verifier owns; Cancel and the destructor
/// stop it within a moment and join it. Start, Cancel and GetProgress may be
/// called from one thread (the window's) and never block on the drive.
class IDiscVerifier
{
public:
	/// Starts checking the images below `driveRoot`; false (nothing changes)
	/// while a run is going on or when the thread cannot be started.
	virtual bool Start(const std::wstring &driveRoot) = 0;
	/// Asks a running check to stop; returns at once.
	virtual void Cancel() = 0;
	/// Where the current or last run stands.
	virtual DiscVerifyProgress GetProgress() = 0;
	virtual ~IDiscVerifier() = default;
};
