#pragma once

// The steps of the update work that the updater strings together, and the
// list of drives that should receive the drive software.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class BackgroundJob;
class IManifest;
class IVersion;
struct DownloadRecord;
struct InstallRecord;

/// Thrown with "Manifest was not found" when the cache folder holds no manifest.
class ManifestNotFoundException : public std::runtime_error
{
public:
	ManifestNotFoundException();
};

/// Download, verify, install and manifest steps. Main thread only. The
/// channel is always the settings' GetUseStableBuilds and the manager's
/// platform is the platform component's GetPlatform.
class IUpdaterUtil
{
public:
	/// True when the control file's entry for the kind (0 manager, 1 drive
	/// software) names another version than `version`; false without a control file.
	virtual bool IsDifferentVersion(int kind, const IVersion &version) = 0;
	/// Reserved; throws std::runtime_error "TODO".
	virtual void Reserved() = 0;
	/// Advances the record one step: steps the downloader; once the file is
	/// complete, checks its length and starts the SHA-512 check on a
	/// background job, which later steps poll (the record stays in state 1
	/// until it ends). Failures set state 3 and go to the error list; nothing
	/// is thrown.
	virtual void ProcessDownload(DownloadRecord &record) = 0;
	/// Starts the unpacking of a pending install on a background job, and
	/// polls it on later calls; the record stays pending until it ends.
	/// Failures set state 2 and go to the error list.
	virtual void ProcessInstall(InstallRecord &record) = 0;
	/// Download progress from 0 to 1.
	virtual double GetProgress(const DownloadRecord &record) = 0;
	/// The cache folder's manifest. Throws ManifestNotFoundException when the
	/// cache holds none, the manifest factory's errors when it does not parse.
	virtual std::shared_ptr<IManifest> GetCachedManifest() = 0;
	/// Records the published drive-software version in the cache folder.
	virtual void WriteCacheManifest() = 0;
	/// Writes folder + "/manifest.json.txt" with the published drive-software version.
	virtual void WriteManifest(const std::wstring &folder) = 0;
	/// Replaces the file with the manifest's text in one step. Throws
	/// std::runtime_error "Unable to create manifest file" when it cannot be
	/// written whole; the previous file then stays as it was.
	virtual void WriteManifestFile(const std::wstring &path, const IManifest &manifest) = 0;
	/// Full path of the drive-software package in the cache folder. Throws
	/// std::runtime_error "Control file has not been loaded yet".
	virtual std::wstring GetLauncherPackagePath() = 0;
	/// SHA-512 of the file as 128 lower-case hexadecimal digits. Throws
	/// std::runtime_error "Cannot open file to perform SHA512 hash: " + path.
	virtual std::string HashFile(const std::wstring &path) = 0;
	/// HashFile on a thread of its own: the job's result is the digest text,
	/// its error the text HashFile would throw. The job reads only the file.
	virtual std::shared_ptr<BackgroundJob> StartHashFile(const std::wstring &path) = 0;

protected:
	virtual ~IUpdaterUtil() = default;
};

/// The drives that should receive the drive software, rebuilt at most every
/// three seconds. Main thread only.
class IUpdaterUtilHelper
{
public:
	/// Copy of the drive root paths to update, in the worker's drive order.
	virtual std::vector<std::wstring> GetDrivesToUpdate() = 0;
	/// Makes the next GetDrivesToUpdate rebuild the list.
	virtual void Invalidate() = 0;

protected:
	virtual ~IUpdaterUtilHelper() = default;
};
