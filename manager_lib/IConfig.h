#pragma once

// The settings store behind an interface, so that components and their tests
// can be handed a substitute.

#include <cstdint>
#include <string>

class IBlockingStream;

/// Persistent settings: a map of text keys to text values, loaded from and
/// saved to "config.json.txt" in a folder. Every operation takes the store's
/// own lock for its whole duration, so any thread may call it.
class IConfig
{
public:
	/// Seeks the stream to 0 and writes the settings text (one line of
	/// UTF-8 JSON). Throws std::runtime_error "Save failed" when the stream
	/// takes fewer bytes than the text has.
	virtual void SaveToStream(IBlockingStream &stream) = 0;
	/// Replaces every value by those read from the whole stream. On any
	/// failure it throws std::runtime_error (the parser's "Parse error: ..."
	/// text, "Invalid JSON cast", or the message for a missing "config_v1"
	/// object) and the values stay exactly as they were.
	virtual void LoadFromStream(IBlockingStream &stream) = 0;
	/// Writes folder + "/config.json.txt", replacing any previous file in one
	/// step. Throws std::runtime_error "Unable to create config file" when the
	/// file cannot be created and "Save failed" when it cannot be written
	/// whole; the previous file then stays as it was. A file that Load found
	/// but could not read or parse is never written: Save throws a message
	/// naming it instead.
	virtual void Save(const std::wstring &folder) = 0;
	/// Loads folder + "/config.json.txt" as LoadFromStream does. A file that
	/// does not exist (first start) changes nothing and raises nothing. A file
	/// that exists but cannot be read or parsed leaves the values as they were
	/// and throws std::runtime_error with a message naming the file and the
	/// reason; Save then leaves that file alone.
	virtual void Load(const std::wstring &folder) = 0;

	/// Whether the updates panel is expanded (default false).
	virtual bool GetUpdatesExpanded() = 0;
	/// Stores whether the updates panel is expanded.
	virtual void SetUpdatesExpanded(bool bExpanded) = 0;
	/// The If-Modified-Since value of the control-file download (UTF-8,
	/// default empty). Throws "Unable to convert to UTF8" for a stored value
	/// holding an invalid code point.
	virtual std::string GetCtrlLastModified() = 0;
	/// Stores the If-Modified-Since value. Throws "Unable to convert from UTF8"
	/// when the argument is not valid UTF-8.
	virtual void SetCtrlLastModified(const std::string &strValue) = 0;
	/// The If-None-Match value of the control-file download (UTF-8, default empty).
	virtual std::string GetCtrlETag() = 0;
	/// Stores the If-None-Match value (UTF-8).
	virtual void SetCtrlETag(const std::string &strValue) = 0;
	/// The "issued" time (seconds since 1970, UTC) of the newest control text
	/// accepted so far; 0 when none carried one. A stored value that is not a
	/// whole number counts as 0.
	virtual int64_t GetCtrlIssued() = 0;
	/// Stores the "issued" time of the newest accepted control text.
	virtual void SetCtrlIssued(int64_t iIssued) = 0;
	/// Whether advanced items are shown (default false).
	virtual bool GetShowAdvanced() = 0;
	/// Stores whether advanced items are shown.
	virtual void SetShowAdvanced(bool bShow) = 0;
	/// True unless development (unstable) builds are in use, i.e. the
	/// negation of the stored "DevEnabled" (default true).
	virtual bool GetUseStableBuilds() = 0;
	/// Stores "DevEnabled" as the negation of the argument.
	virtual void SetUseStableBuilds(bool bStable) = 0;

	/// Base URL of the update server ("http://host[:port]", no trailing slash);
	/// the compiled-in default when the settings hold none.
	virtual std::string GetUpdateServerUrl() = 0;
	/// Stores the update server's base URL (UTF-8).
	virtual void SetUpdateServerUrl(const std::string &strUrl) = 0;
	/// Base URL of the disc database server ("http://host[:port]", no trailing
	/// slash); the compiled-in default when the settings hold none.
	virtual std::string GetDiscDatabaseUrl() = 0;
	/// Stores the disc database server's base URL (UTF-8).
	virtual void SetDiscDatabaseUrl(const std::string &strUrl) = 0;
	/// Version text ("v1.0.20") of the manager that last started with these
	/// settings ("ManagerVersion"); empty when none recorded it.
	virtual std::string GetManagerVersion() = 0;
	/// Records the version of the manager that runs now.
	virtual void SetManagerVersion(const std::string &strVersion) = 0;

protected:
	virtual ~IConfig() = default;
};
