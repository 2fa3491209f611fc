#pragma once

// The manifest that records which drive-software version a folder holds, and
// the factory that reads and makes manifests.

#include <memory>
#include <string>

class IVersion;

/// Name of a manifest file: in a drive's "korvel" folder and in the cache folder.
inline constexpr const char kManifestFileName[] = "manifest.json.txt";

/// Immutable manifest: one version.
class IManifest
{
public:
	/// The manifest's version; owned by the manifest, valid while it lives.
	virtual IVersion *GetVersion() const = 0;
	/// The manifest as JSON text (UTF-8): an object "version" with the integer
	/// members "major", "minor" and "build", tab-indented, one member per line.
	virtual std::string ToText() const = 0;

protected:
	virtual ~IManifest() = default;
};

/// Reads and makes manifests. Stateless; any thread may call it.
class IManifestFactory
{
public:
	/// Parses manifest text. Throws std::runtime_error on any error: "JSON
	/// parse failed", "Invalid JSON cast", "'version' object is missing from
	/// manifest and is required", "'<name>' object is missing from 'version'
	/// object and is required" (major, minor, build in that order), or
	/// "'<name>' value is out of range" for a number beyond 32 bits.
	virtual std::shared_ptr<IManifest> CreateFromText(const std::string &strText) = 0;
	/// A manifest holding a new version with the three numbers of `version`
	/// (which the manifest does not keep).
	virtual std::shared_ptr<IManifest> CreateFromVersion(const IVersion &version) = 0;

protected:
	virtual ~IManifestFactory() = default;
};
