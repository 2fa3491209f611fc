#pragma once

// The zip extractor over the runtime library's zip functions, and its factory.

#include "IUnzip.h"
#include "KivDeleter.h"
#include "kiv_zip.h"

#include <memory>
#include <string>

/// Message of IUnzip::Test when an entry does not decompress.
extern const char kZipTestFailed[];
/// Prefix of every IUnzip::ExtractAll failure.
inline constexpr const char *kUnzipFailedPrefix = kZipFailedPrefix;
// IUnzipFactory::Create fails with kZipOpenFailed (kiv_zip.h) when the
// archive cannot be opened.

/// IUnzip over one archive, open from construction (through UnzipFactory)
/// until the object is released.
class Unzip : public IUnzip, public KivDeleter
{
public:
	/// Remembers the path; the archive is not open yet (see Open).
	explicit Unzip(const std::wstring &path);

	/// Opens the archive at the remembered path (locale conversion of the
	/// path); false when it cannot be opened.
	bool Open();

	bool Test() override;
	void ExtractAll(const std::wstring &destination) override;
	bool ExtractAll(const std::wstring &destination, const Progress &progress) override;
	void DeleteThis() override { delete this; }

private:
	~Unzip() override = default;
	Unzip(const Unzip &) = delete;
	Unzip &operator=(const Unzip &) = delete;

	std::wstring m_strPath;
	KivZipArchive m_zip;
};

/// IUnzipFactory making Unzip objects.
class UnzipFactory : public IUnzipFactory, public KivDeleter
{
public:
	std::shared_ptr<IUnzip> Create(const std::wstring &path) override;
	void DeleteThis() override { delete this; }

private:
	~UnzipFactory() override = default;
};

/// Makes the factory (owned by the caller, released through KivDeleter).
std::shared_ptr<UnzipFactory> CreateUnzipFactory();
